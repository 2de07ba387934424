// The rows of every mesh interface table as data: interface, operation, form, place in the method
// table, service name, flags, arguments (field, type, key) and result, as the tables declare them.
//
// Thread-safe: built once on first use and never changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mesh::didor {

struct ArgumentRow {
  std::string_view field;  // the envelope field, e.g. "NodeIds"
  std::string_view type;   // the C++ type as the table writes it
  std::string_view key;    // the serial key and parameter name, e.g. "node_ids"
};

struct OperationRow {
  std::string_view interface;  // e.g. "Network"
  std::string_view name;       // e.g. "GetRoute"
  std::string_view form;       // "REMOTE" for a remote operation, else CALL, CONTEXT, ERROR or PLAIN
  int seq;                     // place in the method table, from 1; 0 for local operations
  std::string_view service;    // e.g. "mesh.net.edge"; empty for local operations
  int64_t flags;
  std::string_view result;  // "void" for an error-only operation
  std::vector<ArgumentRow> arguments;
};

// Every row of every table, table by table in the order of the names of the tables' files, rows in
// slot order.
const std::vector<OperationRow>& Rows();

}  // namespace mesh::didor
