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

// How an operation is called (see the row form in mesh/didor/declare.h).
enum class Form {
  kRemote,   // a remote operation: context first, an error value last
  kCall,     // local: context first, an error value last
  kContext,  // local: context first, the result itself
  kError,    // local: no context, an error value last
  kPlain,    // local: no context, the result itself
};

// The form's name as the tables write it: "REMOTE", "CALL", "CONTEXT", "ERROR" or "PLAIN".
std::string_view FormName(Form form);

struct OperationRow {
  std::string_view interface;  // e.g. "Network"
  std::string_view name;       // e.g. "GetRoute"
  Form form;
  int seq;                   // place in the method table, from 1; 0 for local operations
  std::string_view service;  // e.g. "mesh.net.edge"; empty for local operations
  int64_t flags;
  std::string_view result;  // "void" for an error-only operation
  std::vector<ArgumentRow> arguments;
};

// Every row of every table, table by table in the order of the names of the tables' files, rows in
// slot order.
const std::vector<OperationRow>& Rows();

}  // namespace mesh::didor
