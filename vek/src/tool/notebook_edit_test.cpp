/*
 * Exercises notebook editing in two layers: first the helpers for modes, targets, cell building
 * and cell changes on JSON values in memory, then whole calls of the tool on notebooks in
 * temporary directories. The helper tests are tables of inputs with the expected value or exact
 * error text. The whole-call tests compare file bytes, result text and the number of backups
 * before and after. A successful edit must add one backup, and a failed one must leave both
 * notebook and backups as they were. Notebooks edited successfully are finally handed to Python's
 * nbformat library, so these tests need /usr/bin/python3 with that package installed.
 */
#include "tool/notebook_edit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;
namespace nb = notebook_edit;
using nb::cells::EditMode;
using nlohmann::json;

// VEK_NOTEBOOK_FIXTURES has to be a string macro supplied by the build. The fixtures serve as the
// reference for unchanged cells, so tests read or copy them and never edit them in place.
fs::path fixture(const std::string& name) { return fs::path(VEK_NOTEBOOK_FIXTURES) / name; }

// Uses the error-code forms of the iterator, so a backup directory that cannot be opened counts as
// 0 instead of throwing. Callers compare two counts or expect 0, which makes the names of the
// backups irrelevant.
size_t backup_count() {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(util::backup::backups_dir(), ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Validates notebooks with the reference nbformat library: the schema of the
// notebook's own minor version, warnings (missing or repaired ids) counted as
// failures, and cell ids unique where the format has them.
std::string nbformat_problems(const std::vector<fs::path>& files) {
  // Each file is checked twice: as returned by nbformat.read, and again as plain JSON, so that
  // anything the reader converts on the way in cannot hide a defect in the bytes the tool wrote.
  // An exception is recorded with its path and the loop goes on, so one run reports every bad
  // notebook.
  static const char* kScript = R"PY(
import sys, json, warnings
import nbformat
warnings.simplefilter("error")
bad = []
for p in sys.argv[1:]:
    try:
        nbformat.validate(nbformat.read(p, as_version=4))
        with open(p, encoding="utf-8") as f:
            raw = json.load(f)
        nbformat.validate(raw)
        if (raw["nbformat"], raw["nbformat_minor"]) >= (4, 5):
            ids = [c["id"] for c in raw["cells"]]
            assert len(ids) == len(set(ids)), "duplicate ids %r" % ids
    except Exception as e:
        bad.append("%s: %s" % (p, str(e).splitlines()[0] if str(e) else type(e).__name__))
print("\n".join(bad))
)PY";
  // With -c, Python sets sys.argv[0] to "-c", so the paths appended after the script are exactly
  // sys.argv[1:].
  util::ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", "-c", kScript};
  for (const auto& f : files) spec.argv.push_back(f.string());
  spec.timeout = std::chrono::seconds(120);
  auto out = util::run_process(spec);
  // A validator that fails to start or exits with an error also yields text. The caller expects an
  // empty string, so a broken Python setup fails the test rather than passing as "no problems".
  if (!out) return "python did not start: " + out.error().display();
  if (!out->success()) return "python failed: " + out->status_text() + "\n" + out->err;
  while (!out->out.empty() && out->out.back() == '\n') out->out.pop_back();
  // The script's print ends with a newline even when the list is empty. Only after the trimming
  // does a run without problems compare equal to "".
  return out->out;
}

// Checks the request by itself, before any notebook is opened; none of the names in the table has
// to exist on disk.
TEST(NotebookEdit, Validation) {
  struct Case {
    const char* input;
    const char* message;  // nullptr: valid
    int code;
  };
  // Several rows break more than one rule, which fixes the order of the checks: path, extension,
  // mode, cell type for an insert, then cell id. For example, "move" comes without a cell_id and
  // still gives code 4, not 7. The valid rows have no new_source, so its absence is not reported
  // at this stage; the call itself reports it.
  const Case cases[] = {
      {R"({"new_source":"x"})", "tool error [input]: missing field 'notebook_path'", 1},
      {R"({"notebook_path":1})", "tool error [input]: missing field 'notebook_path'", 1},
      {R"({"notebook_path":"a.json","cell_id":"c"})",
       "file must be a Jupyter notebook (.ipynb). Use edit for other files.", 2},
      {R"({"notebook_path":"a.ipynb.bak","cell_id":"c"})",
       "file must be a Jupyter notebook (.ipynb). Use edit for other files.", 2},
      {R"({"notebook_path":"A.IPYNB","cell_id":"c"})", nullptr, 0},
      {R"({"notebook_path":"a.ipynb","edit_mode":"move"})",
       "edit_mode must be replace, insert, or delete; got 'move'", 4},
      {R"({"notebook_path":"a.ipynb","edit_mode":"Insert","cell_type":"code"})",
       "edit_mode must be replace, insert, or delete; got 'Insert'", 4},
      {R"({"notebook_path":"a.ipynb","edit_mode":"insert"})",
       "cell_type is required when edit_mode=insert", 5},
      {R"({"notebook_path":"a.ipynb","edit_mode":"insert","cell_type":3})",
       "cell_type is required when edit_mode=insert", 5},
      {R"({"notebook_path":"a.ipynb","edit_mode":"insert","cell_type":"markdown"})", nullptr, 0},
      {R"({"notebook_path":"a.ipynb"})", "cell_id is required when edit_mode is replace or delete", 7},
      {R"({"notebook_path":"a.ipynb","edit_mode":"delete","cell_id":4})",
       "cell_id is required when edit_mode is replace or delete", 7},
      // A mode that is not a string counts as absent: a replace.
      {R"({"notebook_path":"a.ipynb","edit_mode":2})",
       "cell_id is required when edit_mode is replace or delete", 7},
      {R"({"notebook_path":"a.ipynb","edit_mode":"delete","cell_id":"c"})", nullptr, 0},
  };
  NotebookEditTool tool;
  for (const auto& c : cases) {
    auto v = tool.validate_input(json::parse(c.input));
    if (!c.message) {
      // Compares the whole result, so a valid request must also carry no leftover message or code.
      EXPECT_EQ(v, ValidationResult::ok()) << c.input;
      continue;
    }
    EXPECT_FALSE(v.result) << c.input;
    EXPECT_EQ(v.message, c.message) << c.input;
    EXPECT_EQ(v.error_code, c.code) << c.input;
  }
}

// Covers the two readers that decide how an edit behaves: the mode word of the request, and the
// facts taken from the notebook's top level.
TEST(NotebookEdit, ModesAndNotebookFacts) {
  struct ModeCase {
    std::optional<std::string> text;
    std::optional<EditMode> mode;
  };
  // An absent mode and an empty one differ: nullopt means replace, while "" is refused with "got
  // ''". Case and surrounding blanks are not forgiven either.
  const ModeCase modes[] = {{std::nullopt, EditMode::Replace}, {"replace", EditMode::Replace},
                            {"insert", EditMode::Insert},      {"delete", EditMode::Delete},
                            {"DELETE", std::nullopt},          {"", std::nullopt},
                            {" insert", std::nullopt}};
  for (const auto& c : modes) {
    auto m = nb::cells::mode::parse_edit_mode(c.text);
    // Must be fatal, because the lines below dereference either *c.mode or *c.text. Past this
    // point a refused row has a text, since the only row without one expects Replace.
    ASSERT_EQ(m.has_value(), c.mode.has_value()) << c.text.value_or("(none)");
    if (m) {
      EXPECT_EQ(*m, *c.mode);
    } else {
      EXPECT_EQ(m.error(),
                fmt::format("edit_mode must be replace, insert, or delete; got '{}'", *c.text));
    }
  }

  struct FactCase {
    const char* notebook;
    const char* language;
    bool ids;
  };
  // A missing or non-integer nbformat is read as 4, and such a minor as 0: {"nbformat_minor":6}
  // counts as 4.6 and has ids, {"nbformat":4} counts as 4.0 and has none. Major and minor are
  // compared as a pair, so 5.0 qualifies and 3.9 does not. The minor -5 must not wrap to a large
  // unsigned number, and the float 5.0 is not taken as the integer 5.
  const FactCase facts[] = {
      {R"({"nbformat":4,"nbformat_minor":5})", "python", true},
      {R"({"nbformat":4,"nbformat_minor":4})", "python", false},
      {R"({"nbformat":4})", "python", false},
      {R"({"nbformat_minor":6})", "python", true},
      {R"({"nbformat":"5","nbformat_minor":5})", "python", true},
      {R"({"nbformat":5,"nbformat_minor":0})", "python", true},
      {R"({"nbformat":3,"nbformat_minor":9})", "python", false},
      {R"({"nbformat":4,"nbformat_minor":-5})", "python", false},
      {R"({"nbformat":4,"nbformat_minor":5.0})", "python", false},
      {R"({"metadata":{"language_info":{"name":"julia"}}})", "julia", false},
      {R"({"metadata":{"language_info":{"name":3}}})", "python", false},
      {R"({"metadata":{"language_info":"R"}})", "python", false},
      {R"([1,2])", "python", false},
  };
  // Both functions run on every row, including the top-level array, so neither may assume that the
  // notebook is an object.
  for (const auto& c : facts) {
    json n = json::parse(c.notebook);
    EXPECT_EQ(nb::cells::nbformat::notebook_language(n), c.language) << c.notebook;
    EXPECT_EQ(nb::cells::nbformat::supports_cell_ids(n), c.ids) << c.notebook;
  }
}

// Turns a requested id and mode into a position. For replace and delete that is the cell itself;
// for insert it is the slot the new cell will occupy, which may equal the number of cells.
TEST(NotebookEdit, ResolvesTargets) {
  // The object without an id at index 3 and the bare number at index 4 are there on purpose: a
  // search for "x" has to step over both to reach index 5.
  const json seven = json::parse(R"([{"id":"intro"},{"id":"cell-2"},{"id":"a1"},{},7,{"id":"x"},{"id":"z"}])");
  const json none = json::array();
  struct Case {
    const json* cells;
    std::optional<std::string> id;
    EditMode mode;
    std::optional<size_t> index;  // none: not found
    // Compared only when a target is found; rows that expect "not found" leave the loop before it
    // is looked at.
    EditMode effective;
  };
  // The N in "cell-N" counts from zero and must be a number through to its end: "+4" and "05" are
  // accepted, while "-1", "1a", nothing at all and a value too large for an index are refused
  // rather than cut short or wrapped. The literal id also wins for an insert: "cell-2" sits at
  // index 1, so the new cell goes to 2, not 3. The switch from replace to insert on an empty
  // notebook happens only without an id.
  const Case cases[] = {
      {&seven, std::nullopt, EditMode::Replace, 0, EditMode::Replace},
      {&seven, std::nullopt, EditMode::Insert, 0, EditMode::Insert},
      {&seven, "intro", EditMode::Delete, 0, EditMode::Delete},
      // A cell whose id is literally "cell-2" wins over the index form.
      {&seven, "cell-2", EditMode::Replace, 1, EditMode::Replace},
      {&seven, "cell-3", EditMode::Replace, 3, EditMode::Replace},
      {&seven, "cell-+4", EditMode::Delete, 4, EditMode::Delete},
      {&seven, "cell-05", EditMode::Replace, 5, EditMode::Replace},
      {&seven, "cell-6", EditMode::Replace, 6, EditMode::Replace},
      {&seven, "cell-7", EditMode::Replace, std::nullopt, EditMode::Replace},
      {&seven, "cell--1", EditMode::Replace, std::nullopt, EditMode::Replace},
      {&seven, "cell-", EditMode::Replace, std::nullopt, EditMode::Replace},
      {&seven, "cell-1a", EditMode::Replace, std::nullopt, EditMode::Replace},
      {&seven, "cell-99999999999999999999999", EditMode::Replace, std::nullopt, EditMode::Replace},
      {&seven, "Intro", EditMode::Replace, std::nullopt, EditMode::Replace},
      // An insert goes after the named cell; after the last one it appends.
      {&seven, "x", EditMode::Insert, 6, EditMode::Insert},
      {&seven, "z", EditMode::Insert, 7, EditMode::Insert},
      {&seven, "cell-2", EditMode::Insert, 2, EditMode::Insert},
      // A replace on a notebook without cells inserts.
      {&none, std::nullopt, EditMode::Replace, 0, EditMode::Insert},
      {&none, std::nullopt, EditMode::Delete, 0, EditMode::Delete},
      {&none, "cell-0", EditMode::Replace, std::nullopt, EditMode::Replace},
  };
  for (const auto& c : cases) {
    auto t = nb::cells::apply::resolve_edit_target(*c.cells, c.id, c.mode);
    std::string label = c.id.value_or("(none)");
    ASSERT_EQ(t.has_value(), c.index.has_value()) << label;
    if (!t) {
      // Dereferencing the id is valid because each row that expects no index names one. The
      // message repeats the id as requested, not a parsed index.
      EXPECT_EQ(t.error(), fmt::format("cell '{}' not found in notebook", *c.id));
      continue;
    }
    EXPECT_EQ(t->index, *c.index) << label;
    EXPECT_EQ(t->mode, c.effective) << label;
  }
}

TEST(NotebookEdit, BuildsAndAppliesCells) {
  struct MakeCase {
    const char* type;
    std::optional<std::string> id;
    const char* cell;  // nullptr: refused
  };
  // Without an id the member is left out altogether, not written as null. Code cells need
  // "outputs" and "execution_count" even when empty, while markdown cells must have neither.
  const MakeCase makes[] = {
      {"code", "ab12",
       R"({"cell_type":"code","execution_count":null,"id":"ab12","metadata":{},"outputs":[],"source":"s"})"},
      {"code", std::nullopt,
       R"({"cell_type":"code","execution_count":null,"metadata":{},"outputs":[],"source":"s"})"},
      {"markdown", "m", R"({"cell_type":"markdown","id":"m","metadata":{},"source":"s"})"},
      {"raw", std::nullopt, nullptr},
      {"Code", std::nullopt, nullptr},
  };
  for (const auto& c : makes) {
    auto cell = nb::cells::build::make_cell(c.type, "s", c.id);
    if (!c.cell) {
      ASSERT_FALSE(cell.has_value()) << c.type;
      EXPECT_EQ(cell.error(), fmt::format("cell_type must be code or markdown; got '{}'", c.type));
    } else {
      ASSERT_TRUE(cell.has_value()) << c.type;
      // Objects compare by members and values, so the comparison also catches an extra member, and
      // the order in the literal does not matter.
      EXPECT_EQ(*cell, json::parse(c.cell)) << c.type;
    }
  }

  // The value depends on time and process, so only its form can be checked: lower-case hex digits
  // with no leading zero.
  std::string id = nb::cells::build::fresh_cell_id();
  EXPECT_FALSE(id.empty());
  EXPECT_NE(id.front(), '0');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // Index checks that only a direct caller can reach, and cells that are not objects.
  struct ApplyCase {
    const char* cells;
    EditMode mode;
    size_t index;
    std::optional<std::string> type_member;
    const char* error;  // nullptr: applied
    const char* after;
  };
  // A replace needs an object to change, whereas a delete only needs a valid index, so "junk" can
  // be removed but not replaced. An insert index past the end is clamped: 9 on an empty array
  // simply appends. The "heading" row shows that a bad type is refused on replace as well as when
  // building a new cell.
  const ApplyCase applies[] = {
      {R"([{"cell_type":"code"}])", EditMode::Replace, 1, std::nullopt, "cell index 1 out of range", ""},
      {R"([{"cell_type":"code"}])", EditMode::Delete, 1, std::nullopt, "cell index 1 out of range", ""},
      {R"([{"cell_type":"code"},"junk"])", EditMode::Replace, 1, std::nullopt,
       "cell index 1 is not a cell object", ""},
      {R"([null])", EditMode::Replace, 0, std::nullopt, "cell index 0 is not a cell object", ""},
      {R"(["junk"])", EditMode::Delete, 0, std::nullopt, nullptr, "[]"},
      {R"([])", EditMode::Insert, 9, "markdown", nullptr,
       R"([{"cell_type":"markdown","metadata":{},"source":"n"}])"},
      {R"([{"cell_type":"markdown","metadata":{},"source":"o"}])", EditMode::Replace, 0, "heading",
       "cell_type must be code or markdown; got 'heading'", ""},
  };
  for (const auto& c : applies) {
    json cells = json::parse(c.cells);
    json before = cells;
    // The type goes in twice: once with "code" filled in as the default, and once as the caller
    // gave it, so a replace can tell an explicit "code" from no type at all. Ids are switched off
    // here, which is why the inserted cell is expected without one.
    auto r = nb::cells::apply::apply_cell_edit(cells, c.mode, c.index,
                                               c.type_member.value_or("code"), "n", c.type_member,
                                               false, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.cells;
      EXPECT_EQ(r.error(), c.error);
      // A refused edit must not leave the array half changed, so the checks have to come before
      // the first modification.
      EXPECT_EQ(cells, before) << c.cells;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(cells, json::parse(c.after)) << c.cells;
    }
  }
}

// One edit through the tool on a fresh copy of a fixture.
struct EditCase {
  const char* name;
  const char* fixture;
  json input;                    // notebook_path is filled in
  // The value "*fresh*" stands for an insert summary whose id is known only after the edit has
  // run.
  std::string summary;           // second line of the result; "" for an error
  std::string error;             // expected error text
  // Null in the rows that expect an error; the loop moves on before it would be called.
  std::function<void(const json& cells)> check;
};

// Runs the tool from request to written file for each kind of edit, on notebooks of format 4.4,
// which has no cell ids, and 4.5, which has them.
TEST(NotebookEdit, EditsFixtureNotebooks) {
  testing::TempHome home;
  testing::TempDir work;
  // Taken from the untouched fixtures, so the checks can prove that neighbouring cells came
  // through with identical content.
  const json v44 = json::parse(testing::read_file(fixture("v4_4.ipynb")))["cells"];
  const json v45 = json::parse(testing::read_file(fixture("v4_5.ipynb")))["cells"];
  // Shared through capture: the insert checks store the generated id here, and the loop builds the
  // expected summary from it afterwards. The check must therefore run before the summary is put
  // together.
  std::string fresh_id;
  const std::vector<EditCase> cases = {
      {"replace code cell", "v4_4.ipynb", {{"cell_id", "cell-1"}, {"new_source", "x = 1"}},
       R"(Updated cell cell-1 (python, "code"))", "",
       [&](const json& c) {
         ASSERT_EQ(c.size(), 5u);
         EXPECT_EQ(c[1]["source"], "x = 1");
         // Old results no longer belong to the new source, so a replaced code cell loses its
         // outputs and execution count but keeps its metadata.
         EXPECT_EQ(c[1]["outputs"], json::array());
         EXPECT_TRUE(c[1]["execution_count"].is_null());
         EXPECT_EQ(c[1]["metadata"], v44[1]["metadata"]);
         EXPECT_FALSE(c[1].contains("id"));
         for (size_t i : {0, 2, 3, 4}) EXPECT_EQ(c[i], v44[i]) << i;
       }},
      // The summary names the requested type, "code" when none was given.
      {"replace markdown keeps its type", "v4_4.ipynb", {{"cell_id", "cell-0"}, {"new_source", "# Report"}},
       R"(Updated cell cell-0 (python, "code"))", "",
       [&](const json& c) {
         // Comparing the entire cell shows that it stayed markdown and gained no code members,
         // although the summary says "code" because the request named no type.
         EXPECT_EQ(c[0], json({{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", "# Report"}}));
       }},
      {"markdown becomes code", "v4_4.ipynb",
       {{"cell_id", "cell-0"}, {"new_source", "print(1)"}, {"cell_type", "code"}},
       R"(Updated cell cell-0 (python, "code"))", "",
       [&](const json& c) {
         // Changing the type has to add the members that a code cell requires, or the result would
         // not validate.
         EXPECT_EQ(c[0], json({{"cell_type", "code"}, {"metadata", json::object()}, {"source", "print(1)"},
                               {"outputs", json::array()}, {"execution_count", nullptr}}));
       }},
      {"code becomes markdown", "v4_4.ipynb",
       {{"cell_id", "cell-1"}, {"new_source", "text"}, {"cell_type", "markdown"}},
       R"(Updated cell cell-1 (python, "markdown"))", "",
       [&](const json& c) {
         // The reverse change must drop "outputs" and "execution_count", which the schema does not
         // allow in a markdown cell. Metadata survives the change.
         EXPECT_EQ(c[1], json({{"cell_type", "markdown"}, {"metadata", v44[1]["metadata"]}, {"source", "text"}}));
       }},
      {"raw stays raw", "v4_4.ipynb", {{"cell_id", "cell-2"}, {"new_source", "r"}},
       R"(Updated cell cell-2 (python, "code"))", "",
       [&](const json& c) {
         // Raw cannot be requested as a type, yet an existing raw cell can still be edited as long
         // as the request leaves cell_type out.
         EXPECT_EQ(c[2]["cell_type"], "raw");
         EXPECT_EQ(c[2]["source"], "r");
         EXPECT_FALSE(c[2].contains("outputs"));
       }},
      {"attachments cannot go into a code cell", "v4_4.ipynb",
       {{"cell_id", "cell-3"}, {"new_source", "x"}, {"cell_type", "code"}}, "",
       "cell index 3 has attachments, which a code cell cannot hold; delete it and insert a code "
       "cell instead",
       nullptr},
      {"replace to an unknown type", "v4_4.ipynb",
       {{"cell_id", "cell-2"}, {"new_source", "x"}, {"cell_type", "raw"}}, "",
       "cell_type must be code or markdown; got 'raw'", nullptr},
      {"insert first without id", "v4_4.ipynb",
       {{"edit_mode", "insert"}, {"cell_type", "markdown"}, {"new_source", "# Top"}},
       R"(Inserted cell ? (python, "markdown"))", "",
       [&](const json& c) {
         // With no cell_id the new cell goes to the front and the old first cell moves to index 1.
         // Neither the request nor the 4.4 cell has an id to report, hence the "?" in the summary.
         ASSERT_EQ(c.size(), 6u);
         EXPECT_EQ(c[0], json({{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", "# Top"}}));
         EXPECT_EQ(c[1], v44[0]);
       }},
      {"insert after the last cell", "v4_4.ipynb",
       {{"edit_mode", "insert"}, {"cell_id", "cell-4"}, {"cell_type", "code"}, {"new_source", "end()"}},
       R"(Inserted cell cell-4 (python, "code"))", "",
       [&](const json& c) {
         // The new cell lands at index 5, but it has no id of its own, so the summary falls back
         // to the requested "cell-4", the cell it was placed after.
         ASSERT_EQ(c.size(), 6u);
         EXPECT_EQ(c[5]["source"], "end()");
         EXPECT_EQ(c[5]["outputs"], json::array());
         EXPECT_EQ(c[4], v44[4]);
       }},
      {"insert with a bad type", "v4_4.ipynb",
       {{"edit_mode", "insert"}, {"cell_type", "raw"}, {"new_source", "x"}}, "",
       "cell_type must be code or markdown; got 'raw'", nullptr},
      {"delete", "v4_4.ipynb", {{"edit_mode", "delete"}, {"cell_id", "cell-2"}, {"new_source", ""}},
       R"(Deleted cell cell-2 (python, "deleted"))", "",
       [&](const json& c) {
         ASSERT_EQ(c.size(), 4u);
         // Removing index 2 of five cells moves the old index 3 down into its place.
         EXPECT_EQ(c[2], v44[3]);
       }},
      {"literal id beats the index form", "v4_5.ipynb", {{"cell_id", "cell-2"}, {"new_source", "fit()"}},
       R"(Updated cell cell-2 (julia, "code"))", "",
       [&](const json& c) {
         // The cell whose id is "cell-2" sits at index 1. Index 2, which the same text would mean
         // as a position, has to stay as it was.
         EXPECT_EQ(c[1]["id"], "cell-2");
         EXPECT_EQ(c[1]["source"], "fit()");
         EXPECT_EQ(c[1]["outputs"], json::array());
         EXPECT_EQ(c[2], v45[2]);
       }},
      {"index form reports the cell's id", "v4_5.ipynb",
       {{"cell_id", "cell-3"}, {"new_source", "Notes ✓"}, {"cell_type", "markdown"}},
       R"(Updated cell notes (julia, "markdown"))", "",
       [&](const json& c) { EXPECT_EQ(c[3]["source"], "Notes ✓"); }},
      {"insert gets a fresh id", "v4_5.ipynb",
       {{"edit_mode", "insert"}, {"cell_id", "intro"}, {"cell_type", "code"}, {"new_source", "y"}},
       "*fresh*", "",
       [&](const json& c) {
         // "intro" is index 0, so the new cell takes index 1 and the former index 1 moves to 2.
         ASSERT_EQ(c.size(), 5u);
         fresh_id = c[1]["id"];
         EXPECT_EQ(fresh_id.find_first_not_of("0123456789abcdef"), std::string::npos);
         EXPECT_EQ(c[2], v45[1]);
       }},
      {"insert first gets a fresh id", "v4_5.ipynb",
       {{"edit_mode", "insert"}, {"cell_type", "markdown"}, {"new_source", "# T"}}, "*fresh*", "",
       [&](const json& c) {
         fresh_id = c[0]["id"];
         EXPECT_EQ(c[1], v45[0]);
       }},
      {"delete by id", "v4_5.ipynb", {{"edit_mode", "delete"}, {"cell_id", "a1b2c3"}, {"new_source", ""}},
       R"(Deleted cell a1b2c3 (julia, "deleted"))", "",
       [&](const json& c) { EXPECT_EQ(c.size(), 3u); }},
      {"index past the end", "v4_5.ipynb", {{"cell_id", "cell-4"}, {"new_source", "x"}}, "",
       "cell 'cell-4' not found in notebook", nullptr},
  };

  std::vector<fs::path> edited;
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, so no case depends on the edits of an earlier one, and the
    // edited files remain for the validation at the end.
    fs::path file = work.path() / fmt::format("case{}.ipynb", n++);
    fs::copy_file(fixture(c.fixture), file);
    std::string before = testing::read_file(file);
    // Counted anew for each case, because earlier successful cases have already left backups
    // behind.
    size_t backups_before = backup_count();
    json input = c.input;
    // Only the file name is passed, so the tool has to resolve it against the working directory
    // given to call.
    input["notebook_path"] = file.filename().string();
    auto out = NotebookEditTool().call(input, work.path());
    if (!c.error.empty()) {
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(out.text, c.error);
      // Holds for errors found after the notebook was loaded, such as attachments or an unknown
      // id: they must surface before the backup and the write.
      EXPECT_EQ(testing::read_file(file), before);
      EXPECT_EQ(backup_count(), backups_before);
      continue;
    }
    ASSERT_FALSE(out.is_error) << out.text;
    json after = json::parse(testing::read_file(file));
    // A fatal assertion inside the lambda only returns from the lambda. This wrapper ends the test
    // as well, so later lines do not work with a cell list of the wrong size.
    ASSERT_NO_FATAL_FAILURE(c.check(after["cells"]));
    // Everything around the cells passes through.
    json original = json::parse(before);
    for (const char* key : {"metadata", "nbformat", "nbformat_minor"})
      EXPECT_EQ(after[key], original[key]) << key;
    // "julia" can be fixed here because both cases with a generated id use the 4.5 fixture, whose
    // language it is.
    std::string summary = c.summary == "*fresh*"
                              ? fmt::format(R"(Inserted cell {} (julia, "{}"))", fresh_id,
                                            input["cell_type"].get<std::string>())
                              : c.summary;
    size_t nl = out.text.find('\n');
    ASSERT_NE(nl, std::string::npos) << out.text;
    // Compares everything after the first newline, so a third line or a trailing newline would
    // fail too.
    EXPECT_EQ(out.text.substr(nl + 1), summary);
    // Recovers the cell label from the summary. In 'Updated cell cell-1 (python, "code")' the text
    // " cell " starts at 7, so the label starts at 13, and cutting at " (" leaves "cell-1". The
    // first line of the result must name the same label.
    std::string label = summary.substr(summary.find(" cell ") + 6);
    label = label.substr(0, label.find(" ("));
    std::string head = out.text.substr(0, nl);
    EXPECT_TRUE(head.starts_with(fmt::format("NotebookEdit({}@{}) (backup: ",
                                             file.filename().string(), label)))
        << head;
    EXPECT_EQ(backup_count(), backups_before + 1);
    // Gathered so that Python starts once for all the edited notebooks instead of once per case.
    edited.push_back(file);
  }
  // Every edited notebook is still a valid notebook of its version.
  EXPECT_EQ(nbformat_problems(edited), "");
}

// Pins the exact bytes of a rewritten notebook, the content of its backup, and the ids handed to
// cells that lack a usable one.
TEST(NotebookEdit, RewritesInCanonicalForm) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path file = work.path() / "real.ipynb";
  const std::string original =
      "{\n \"nbformat_minor\": 4, \"nbformat\": 4,\n \"metadata\": {\"z\": 1.5, \"a\": "
      "\"r\xc3\xa9sum\xc3\xa9\"},\n \"cells\": [{\"source\": \"a\", \"metadata\": {}, "
      "\"cell_type\": \"markdown\"}]\n}";
  testing::write_file(file, original);
  fs::create_symlink(file, work.path() / "link.ipynb");
  auto out = NotebookEditTool().call(
      json{{"notebook_path", "link.ipynb"}, {"cell_id", "cell-0"}, {"new_source", "b"}},
      work.path());
  ASSERT_FALSE(out.is_error) << out.text;
  // Written through the link, two-space indented, keys sorted, UTF-8 kept.
  EXPECT_TRUE(fs::is_symlink(work.path() / "link.ipynb"));
  // The bytes are read from the real file, not through the link. Had the write replaced the link
  // with a new file, this file would still hold the old text.
  EXPECT_EQ(testing::read_file(file),
            "{\n"
            "  \"cells\": [\n"
            "    {\n"
            "      \"cell_type\": \"markdown\",\n"
            "      \"metadata\": {},\n"
            "      \"source\": \"b\"\n"
            "    }\n"
            "  ],\n"
            "  \"metadata\": {\n"
            "    \"a\": \"r\xc3\xa9sum\xc3\xa9\",\n"
            "    \"z\": 1.5\n"
            "  },\n"
            "  \"nbformat\": 4,\n"
            "  \"nbformat_minor\": 4\n"
            "}\n");
  // The backup holds the notebook as it was.
  std::string head = out.text.substr(0, out.text.find('\n'));
  std::string marker = " (backup: ";
  auto at = head.find(marker);
  ASSERT_NE(at, std::string::npos) << head;
  // Takes what lies between the marker and the closing parenthesis; the final -1 drops that
  // parenthesis. For "X (backup: /b)" the size is 14, the marker starts at 1 and is 10 long, so 2
  // characters remain: "/b".
  fs::path backup = head.substr(at + marker.size(), head.size() - at - marker.size() - 1);
  EXPECT_EQ(testing::read_file(backup), original);

  // A cell without an id in an id-carrying notebook gets one on replace.
  testing::write_file(file, R"({"nbformat":4,"nbformat_minor":5,"metadata":{},"cells":[
    {"cell_type":"markdown","metadata":{},"source":"a"},
    {"cell_type":"markdown","id":7,"metadata":{},"source":"b"}]})");
  // The first cell has no id and the second has the number 7, which does not count as one. Both
  // can still be reached by index. The path is absolute, so the working directory "/" plays no
  // part.
  for (const char* target : {"cell-0", "cell-1"}) {
    out = NotebookEditTool().call(
        json{{"notebook_path", file.string()}, {"cell_id", target}, {"new_source", "c"}}, "/");
    ASSERT_FALSE(out.is_error) << out.text;
  }
  json cells = json::parse(testing::read_file(file))["cells"];
  ASSERT_TRUE(cells[0]["id"].is_string());
  ASSERT_TRUE(cells[1]["id"].is_string());
  // The two ids come from calls made one right after the other, so the generator must not repeat
  // itself over such a short interval.
  EXPECT_NE(cells[0]["id"], cells[1]["id"]);
  // "out" still holds the second call's result, which must report the id just assigned and not the
  // "cell-1" of the request.
  EXPECT_TRUE(out.text.ends_with(fmt::format(R"(Updated cell {} (python, "code"))",
                                             cells[1]["id"].get<std::string>())));
  EXPECT_EQ(nbformat_problems({file}), "");
}

// Walks through failures of the request, the file, the JSON and the target, and checks that none
// of them changes the directory or makes a backup.
TEST(NotebookEdit, FailuresLeaveTheNotebookAlone) {
  testing::TempHome home;
  testing::TempDir work;
  const fs::path w = work.path();
  // A sound notebook, so the cases that use it can fail only because of their request.
  testing::write_file(w / "ok.ipynb", testing::read_file(fixture("v4_4.ipynb")));
  testing::write_file(w / "broken.ipynb", "{\"cells\": [");
  // The byte E9 followed by a quotation mark is not valid UTF-8. The error expected for it is
  // about the encoding, so that check has to come before JSON parsing.
  testing::write_file(w / "latin1.ipynb", "{\"cells\": [], \"x\": \"caf\xe9\"}");
  testing::write_file(w / "nocells.ipynb", R"({"cells": {}, "nbformat": 4})");
  testing::write_file(w / "array.ipynb", "[]");
  // A cloned repository's notebook nested past all reason.
  testing::write_file(w / "deep.ipynb", R"({"cells": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  fs::create_directories(w / "dir.ipynb");
  // Nothing ever opens the other end of this pipe, so a plain blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((w / "pipe.ipynb").c_str(), 0600), 0);
  struct Case {
    json input;
    std::string text;  // exact, or a prefix when it ends in "..."
  };
  // The cases go straight to call without validate_input, so call has to check path, new_source
  // and mode on its own. new_source is required even for a delete, which has no use for the text.
  // Requests that leave out cell_id still get as far as opening the file.
  const Case cases[] = {
      {{{"new_source", "x"}}, "tool error [input]: missing field 'notebook_path'"},
      {{{"notebook_path", "ok.ipynb"}, {"edit_mode", "delete"}, {"cell_id", "cell-0"}},
       "tool error [input]: missing field 'new_source'"},
      {{{"notebook_path", "ok.ipynb"}, {"new_source", "x"}, {"edit_mode", "swap"}},
       "edit_mode must be replace, insert, or delete; got 'swap'"},
      {{{"notebook_path", "gone.ipynb"}, {"new_source", "x"}},
       fmt::format("notebook file does not exist: {}", (w / "gone.ipynb").string())},
      {{{"notebook_path", "dir.ipynb"}, {"new_source", "x"}},
       fmt::format("cannot read notebook '{}': Is a directory (os error 21)", (w / "dir.ipynb").string())},
      // Never waits for a writer on a FIFO.
      {{{"notebook_path", "pipe.ipynb"}, {"new_source", "x"}},
       fmt::format("cannot read notebook '{}': not a regular file", (w / "pipe.ipynb").string())},
      {{{"notebook_path", "latin1.ipynb"}, {"new_source", "x"}},
       fmt::format("cannot read notebook '{}': stream did not contain valid UTF-8",
                   (w / "latin1.ipynb").string())},
      {{{"notebook_path", "broken.ipynb"}, {"new_source", "x"}}, "notebook is not valid JSON: ..."},
      {{{"notebook_path", "nocells.ipynb"}, {"new_source", "x"}}, "notebook missing 'cells' array"},
      {{{"notebook_path", "array.ipynb"}, {"new_source", "x"}}, "notebook missing 'cells' array"},
      {{{"notebook_path", "deep.ipynb"}, {"new_source", "x"}},
       "notebook is not valid JSON: arrays and objects nest deeper than 128 levels"},
      {{{"notebook_path", "ok.ipynb"}, {"new_source", "x"}, {"cell_id", "nope"}},
       "cell 'nope' not found in notebook"},
  };
  // Maps each name to its content, so the comparison notices changed, missing and additional
  // files, including a temporary file left behind. The check for regular files also keeps the
  // snapshot from opening the pipe, where it would block.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(w))
      if (e.is_regular_file()) files[e.path().filename().string()] = testing::read_file(e.path());
    return files;
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    auto out = NotebookEditTool().call(c.input, w);
    EXPECT_TRUE(out.is_error) << c.input;
    if (c.text.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix, since the parser's own wording
      // follows it. The size check then demands a detail of at least four characters after the
      // prefix.
      EXPECT_TRUE(out.text.starts_with(c.text.substr(0, c.text.size() - 3))) << out.text;
      EXPECT_GT(out.text.size(), c.text.size()) << out.text;
    } else {
      EXPECT_EQ(out.text, c.text) << c.input;
    }
  }
  EXPECT_EQ(snapshot(), before);
  // An absolute count, unlike the comparisons above, so the temporary home must start without
  // backups.
  EXPECT_EQ(backup_count(), 0u);
}

// Looks the tool up as a caller of the registry would and checks what it announces about itself.
TEST(NotebookEdit, Registered) {
  Registry reg;
  const Tool* t = reg.find("ipynb_edit");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), "notebook_edit");
  // The same pointer, not just an equal name: both aliases lead to one registered object.
  EXPECT_EQ(reg.find("notebook"), t);
  // An edit reads the whole notebook and writes it all back, so two edits of one file running side
  // by side could lose one of the changes.
  EXPECT_FALSE(t->is_concurrency_safe());
  EXPECT_EQ(t->search_hint(), "edit Jupyter notebook cells in .ipynb files");
  json schema = t->input_schema();
  // cell_id and cell_type are needed only in some modes, which this list does not express;
  // validate_input enforces them with codes 7 and 5.
  EXPECT_EQ(schema["required"], json::array({"notebook_path", "new_source"}));
  EXPECT_EQ(schema["properties"]["edit_mode"]["enum"], json::array({"replace", "insert", "delete"}));
  // Agrees with make_cell, which refuses "raw" and any other type.
  EXPECT_EQ(schema["properties"]["cell_type"]["enum"], json::array({"code", "markdown"}));
  EXPECT_EQ(schema["properties"]["cell_id"]["description"],
            "Target cell id (or cell-N index). Required for replace/delete; optional for insert "
            "(defaults to beginning).");
  // The stand-in is gone: validation is the tool's own.
  EXPECT_EQ(t->validate_input(json{{"notebook_path", "x.json"}}).error_code, 2);
}

}  // namespace
}  // namespace vek::tool
