// Tests of the interface tables: the remote rows as the mesh knows them, slot order, the forms of
// the local operations, and the declared classes.
#include "mesh/didor/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>

#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/registry.h"

namespace mesh::didor {
namespace {

// Each ASCII capital is lowered and, except at the start, gets a "_" before it. NodeId becomes
// node_id, but a run of capitals is split letter by letter: NodeID becomes node_i_d.
std::string Snake(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The remote rows are written out as text and compared with a stored file, so a change to a remote
// operation's number, name, service, flags, arguments or result needs the same change in that
// file.
TEST(RowsTest, RemoteRowsMatchTheMeshTables) {
  std::vector<const OperationRow*> remote;
  for (const OperationRow& row : Rows()) {
    // The pointers are used after this loop, so the rows must outlive it.
    if (row.form == Form::kRemote) remote.push_back(&row);
  }
  // The table is in name order within an interface, while the file goes by sequence number.
  // Numbers do not repeat within a remote interface, which CountsAndOrder checks, so this order
  // leaves no ties.
  std::sort(remote.begin(), remote.end(), [](const OperationRow* a, const OperationRow* b) {
    return std::tie(a->interface, a->seq) < std::tie(b->interface, b->seq);
  });
  std::ostringstream got;
  for (const OperationRow* row : remote) {
    // One line per operation: interface, number, name, quoted service, flags, the arguments as
    // field:key:type in parentheses, then the result. The quotes keep an empty service visible.
    got << row->interface << " " << row->seq << " " << row->name << " \"" << row->service << "\" "
        << row->flags << " (";
    for (size_t i = 0; i < row->arguments.size(); ++i) {
      const ArgumentRow& a = row->arguments[i];
      got << (i ? " " : "") << a.field << ":" << a.key << ":" << a.type;
    }
    got << ") " << row->result << "\n";
  }
  std::ifstream file(std::string(MESH_TEST_DATA) + "/operations.golden");
  std::stringstream want;
  // A file that cannot be opened leaves this text empty, so the comparison fails instead of
  // passing unnoticed.
  want << file.rdbuf();
  EXPECT_EQ(got.str(), want.str());
}

TEST(RowsTest, CountsAndOrder) {
  std::map<std::string_view, std::vector<const OperationRow*>> by_interface;
  // Rows are appended as they come, so each group keeps the table's order and the sort check below
  // tests the table itself.
  for (const OperationRow& row : Rows()) by_interface[row.interface].push_back(&row);

  size_t remote_interfaces = 0, remote_operations = 0;
  for (const auto& [name, rows] : by_interface) {
    // Slot order: by name, byte by byte.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const OperationRow* a, const OperationRow* b) {
      return a->name < b->name;
    })) << name;
    // The first row tells whether the interface is remote; the loop below then requires that form
    // of each of its rows.
    if (rows.front()->form != Form::kRemote) continue;
    std::set<int> seqs;
    for (const OperationRow* row : rows) {
      EXPECT_EQ(FormName(row->form), "REMOTE") << name << "." << row->name;
      seqs.insert(row->seq);
      for (const ArgumentRow& a : row->arguments)
        EXPECT_EQ(Snake(a.field), a.key) << name << "." << row->name;
    }
    // Together the three checks prove that the numbers run from 1 to n with no gap or repeat.
    // Numbers 1, 2, 4 would fail the last one (4 against 3 rows), and 1, 1, 3 the first (2
    // distinct against 3).
    EXPECT_EQ(seqs.size(), rows.size()) << name;
    EXPECT_EQ(*seqs.begin(), 1) << name;
    EXPECT_EQ(*seqs.rbegin(), static_cast<int>(rows.size())) << name;
    // These two are held to the same rules above but stay out of the totals, and their sizes are
    // checked separately at the end.
    if (name != "Builtin" && name != "Endpoint") {
      ++remote_interfaces;
      remote_operations += rows.size();
    }
  }
  // Adding or removing a remote interface or operation means changing these totals as well as the
  // stored file.
  EXPECT_EQ(remote_interfaces, 32u);
  EXPECT_EQ(remote_operations, 168u);
  EXPECT_EQ(by_interface["Builtin"].size(), 6u);
  EXPECT_EQ(by_interface["Endpoint"].size(), 1u);
}

// Whole maps are compared, so a local operation that is missing, added or given another form fails
// the test. The order in which they are listed here does not matter.
TEST(RowsTest, LocalForms) {
  std::map<std::string, std::string> forms;
  for (const OperationRow& row : Rows()) {
    if (row.form != Form::kRemote)
      forms[std::string(row.interface) + "." + std::string(row.name)] = FormName(row.form);
  }
  const std::map<std::string, std::string> want = {
      {"RuntimeAware.Init", "ERROR"},    {"Runtime.Submit", "PLAIN"},     {"Waiter.Wait", "CONTEXT"},
      {"Listener.Btt", "PLAIN"},         {"Listener.Listen", "CALL"},     {"Hodor.X", "PLAIN"},
      {"Hodor.Debug", "CALL"},           {"Hodor.Dump", "CALL"},          {"Hodor.Stats", "CALL"},
      {"EndpointSticker.I", "PLAIN"},    {"EndpointSticker.O", "PLAIN"},  {"EndpointSticker.Rtt", "PLAIN"},
      {"EndpointSticker.Stick", "CALL"}, {"RuntimeHook.Refresh", "CALL"}, {"RuntimeHook.Start", "CALL"},
      {"RuntimeHook.Stop", "CALL"},      {"Singularity.Reveal", "CALL"},  {"Dispatcher.Invoke", "CALL"},
      {"Dispatcher.Invoke0", "CALL"},    {"Dispatcher.InvokeLR", "CALL"}, {"Dispatcher.InvokeLRG", "CALL"},
      {"KeyHolder.Algo", "PLAIN"},       {"KeyHolder.Decrypt", "CALL"},   {"KeyHolder.Encrypt", "CALL"},
      {"KeyHolder.Symmetric", "PLAIN"},
  };
  EXPECT_EQ(forms, want);
}

// The declared classes: registry keys and the signatures of each form.
static_assert(macro::Inspect<Network>() == "Network");
// The type name carries the namespace, while the registry key above is the bare name. These checks
// run at compile time, so a mismatch stops the build.
static_assert(Network::kTypeName == "didor.Network");
static_assert(macro::Inspect<KMS>() == "KMS");
static_assert(macro::Inspect<IEndpointSticker>() == "EndpointSticker");
static_assert(macro::Inspect<Cryptor>() == "Cryptor");
// An operation that yields a value takes the context first and returns a Result, which carries the
// value and the error together.
static_assert(
    std::is_same_v<decltype(&Network::GetRoute), cause::Result<std::shared_ptr<types::Route>> (Network::*)(
                                                     const macro::ContextPtr&, const std::string&) const>);
// With no value to give back, the return type is a bare Error instead of a Result.
static_assert(std::is_same_v<decltype(&Network::Ack),
                             cause::Error (Network::*)(const macro::ContextPtr&,
                                                       const std::shared_ptr<types::Route>&) const>);
// Arguments are taken by const reference, even a small one such as a duration; an override must
// repeat this exactly.
static_assert(std::is_same_v<decltype(&Scheduler::Period),
                             cause::Result<std::string> (Scheduler::*)(
                                 const macro::ContextPtr&, const std::chrono::nanoseconds&,
                                 const std::shared_ptr<types::Topic>&) const>);
// The ERROR form takes no context and can still report a failure.
static_assert(std::is_same_v<decltype(&RuntimeAware::Init), cause::Error (RuntimeAware::*)() const>);
// The PLAIN form has neither a context nor an error, so a caller learns nothing of a failure from
// the signature.
static_assert(
    std::is_same_v<decltype(&Runtime::Submit), void (Runtime::*)(const std::function<void()>&) const>);
// The CONTEXT form takes the context but returns nothing.
static_assert(
    std::is_same_v<decltype(&Waiter::Wait),
                   void (Waiter::*)(const macro::ContextPtr&, const std::shared_ptr<Runtime>&) const>);
static_assert(std::is_same_v<decltype(&Listener::Btt), Btts (Listener::*)() const>);
static_assert(std::is_same_v<decltype(&Hodor::X), std::string (Hodor::*)() const>);
static_assert(std::is_same_v<decltype(&IEndpointSticker::I), macro::Any (IEndpointSticker::*)() const>);
static_assert(std::is_same_v<decltype(&IEndpointSticker::Rtt),
                             std::shared_ptr<macro::Rtt> (IEndpointSticker::*)() const>);
// The CALL form has the same shape as the Network operations above: context first, Result
// returned.
static_assert(std::is_same_v<decltype(&IEndpointSticker::Stick),
                             cause::Result<macro::Any> (IEndpointSticker::*)(const macro::ContextPtr&,
                                                                             const macro::Any&) const>);
static_assert(
    std::is_same_v<decltype(&Transport::Open),
                   cause::Result<std::shared_ptr<Session>> (Transport::*)(
                       const macro::ContextPtr&, const std::string&, const types::StringMap&) const>);

}  // namespace
}  // namespace mesh::didor
