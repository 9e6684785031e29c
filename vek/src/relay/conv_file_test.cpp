/*
 * Exercises the conversation file and the phone poller against real files in a temporary home.
 * Entries go in through append, the assistant delta calls or save, and come back through load,
 * compared as tuples or field by field. The poller tests follow such entries out through a channel
 * and check the status written back. The session name and the ACTIVE flag are shared by the whole
 * process, so tests that touch the disk hold a Home, which resets both.
 */
#include "relay/conv_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "relay/state.hpp"
#include "testing/test_support.hpp"

namespace vek::relay {
namespace {

using conv_file::Conversation;
using conv_file::Entry;

struct Home {
  testing::TempHome home;
  Home() { session::set_session(""); }
  // Runs on a failed ASSERT too, before the temporary home is removed. Without it a set ACTIVE
  // flag would leak into the next test, since the constructor resets only the session name.
  ~Home() {
    session::set_session("");
    state::ACTIVE = false;
  }
  std::filesystem::path file(const char* name = "conversation.yaml") const {
    return home.path() / ".cache" / "remote-vek" / name;
  }
};

// Leaves the timestamp out: append takes no time argument, so the tests cannot know its value.
std::vector<std::tuple<uint64_t, std::string, std::string, std::string, std::string>> rows(const Conversation& c) {
  std::vector<std::tuple<uint64_t, std::string, std::string, std::string, std::string>> out;
  for (const auto& e : c.entries) out.emplace_back(e.id, e.role, e.content, e.source, e.status);
  return out;
}

TEST(ConversationFile, NamesStayInTheFolder) {
  Home h;
  // Each pair of dots becomes one underscore and so does each slash: "../../x" gives four, plus
  // the separator after "conversation". Spaces and colons stay; a backslash or escape character is
  // replaced. Empty and "default" are two different files here.
  struct Case {
    const char* session;
    const char* file;
  } cases[] = {
      {"", "conversation.yaml"},
      {"default", "conversation_default.yaml"},
      {"my phone", "conversation_my phone.yaml"},
      {"a/b", "conversation_a_b.yaml"},
      {"../../x", "conversation_____x.yaml"},
      {"c:\\d\x1b", "conversation_c:_d_.yaml"},
  };
  for (const auto& c : cases) {
    session::set_session(c.session);
    EXPECT_EQ(conv_file::conv_path(), h.file(c.file)) << c.session;
  }
}

TEST(ConversationFile, YamlText) {
  Conversation c;
  EXPECT_EQ(conv_file::to_yaml(c), "entries: []\n");
  // Written without quotes, several of these would read back as a number, a boolean, a null, a
  // list or a mapping, and the padded one would lose its blanks.
  for (const char* content : {"8", "true", "null", "- x", "two\nlines", "a: b", "'quoted'", "  padded "}) {
    // The id is taken from the size before the push, so the ids run from 1 to 8.
    c.entries.push_back(Entry{c.entries.size() + 1, "user", content, "phone", "pending", 17});
  }
  auto back = conv_file::from_yaml(conv_file::to_yaml(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, c.entries);

  // Has every key but the timestamp. The cases append lines with the same indent, which continue
  // this one entry.
  const std::string entry = "  - id: 1\n    role: user\n    content: hi\n    source: phone\n    status: pending\n";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"complete", "entries:\n" + entry + "    timestamp: 5\n", true},
      {"extra keys ignored", "entries:\n" + entry + "    timestamp: 5\n    mood: fine\n", true},
      {"no entries key", "{}\n", true},
      {"missing timestamp", "entries:\n" + entry, false},
      {"duplicate key", "entries:\n" + entry + "    timestamp: 5\n    timestamp: 6\n", false},
      {"negative id", "entries:\n  - id: -1\n    role: u\n    content: c\n    source: s\n    status: s\n"
                      "    timestamp: 1\n", false},
      {"two documents", "entries: []\n---\nentries: []\n", false},
      {"not yaml", "entries: [unclosed\n", false},
  };
  // An absent entries key still reads, while an entry with a missing, repeated or out-of-range
  // field makes the whole text unreadable.
  for (const auto& cs : cases) EXPECT_EQ(conv_file::from_yaml(cs.text).has_value(), cs.reads) << cs.name;
}

TEST(ConversationFile, MirroringTheRepl) {
  Home h;
  EXPECT_EQ(conv_file::append("user", "typed", "repl", "done"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(h.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first delta opens a streaming entry, the second extends it, and finalize marks it done.
  // The delta after that must therefore open entry 3.
  conv_file::append_assistant_delta("Hel");
  conv_file::append_assistant_delta("lo");
  conv_file::finalize_assistant();
  conv_file::append_assistant_delta("Next");
  EXPECT_EQ(rows(conv_file::load()),
            (decltype(rows({})){{1, "user", "typed", "repl", "done"},
                                {2, "assistant", "Hello", "repl", "done"},
                                {3, "assistant", "Next", "repl", "streaming"}}));
  // An answer written by the phone's side is never extended.
  conv_file::finalize_assistant();
  // This entry is last, from the assistant and still streaming, so only its source keeps the next
  // delta from extending it.
  EXPECT_EQ(conv_file::append("assistant", "from phone", "phone", "streaming"), 4u);
  conv_file::append_assistant_delta("mine");
  auto c = conv_file::load();
  ASSERT_EQ(c.entries.size(), 5u);
  EXPECT_EQ(c.entries[4].content, "mine");
  EXPECT_EQ(c.entries[3].content, "from phone");

  // Closing with a user entry last changes nothing but still writes the file.
  Home fresh;
  conv_file::finalize_assistant();
  // The fresh home has no conversation yet, so there is no entry to close and the list written is
  // empty.
  EXPECT_EQ(testing::read_file(fresh.file()), "entries: []\n");
  session::set_session("my/phone");
  // The id starts again at 1 because the new session name selects another file.
  EXPECT_EQ(conv_file::append("system", "error: x", "repl", "done"), 1u);
  EXPECT_TRUE(std::filesystem::exists(fresh.file("conversation_my_phone.yaml")));
}

TEST(ConversationFile, AFileThatDoesNotReadIsNeverReplaced) {
  const std::string entry =
      "entries:\n  - id: 1\n    role: user\n    content: hi\n    source: phone\n    status: pending\n";
  // Covers broken syntax, well-formed YAML with a field missing, and bytes that are not UTF-8.
  for (const std::string& bad : {std::string("entries: [unclosed\n"), entry, std::string("\xff\xfe garbage")}) {
    Home h;
    testing::write_file(h.file(), bad);
    // Zero reports the failure; successful appends in these tests number from 1.
    EXPECT_EQ(conv_file::append("user", "typed", "repl", "done"), 0u);
    conv_file::append_assistant_delta("x");
    conv_file::finalize_assistant();
    conv_file::update_status(1, "delivered");
    EXPECT_EQ(testing::read_file(h.file()), bad);
    // An unreadable file loads as an empty conversation, so only the byte comparison above shows
    // that it survived.
    EXPECT_TRUE(conv_file::load().entries.empty());
  }
}

TEST(PhonePoller, DeliversPendingPhoneEntriesOnce) {
  Home h;
  Conversation c;
  auto add = [&](uint64_t id, const char* role, const char* source, const char* status) {
    c.entries.push_back(Entry{id, role, fmt::format("text {}", id), source, status, 1});
  };
  add(3, "assistant", "repl", "done");
  add(7, "user", "phone", "pending");
  add(8, "user", "phone", "pending");
  add(9, "user", "phone", "delivered");
  add(5, "user", "phone", "pending");  // after a higher id: never delivered
  add(10, "user", "repl", "pending");
  ASSERT_TRUE(conv_file::save(c));
  auto [tx, rx] = util::Channel<poller::PhoneMessage>::make();
  uint64_t highest = 0;
  ASSERT_TRUE(poller::deliver_pending(tx, highest));
  // The mark covers entries that are not sent as well: 10 comes from the repl, yet it is the
  // highest id seen.
  EXPECT_EQ(highest, 10u);
  std::vector<std::pair<std::string, uint64_t>> got;
  while (auto m = rx.try_recv()) got.emplace_back(m->text, m->entry_id);
  // Entry 3 is from the assistant, 9 is already delivered, 10 is not from the phone, and 5 stands
  // behind higher ids.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"text 7", 7}, {"text 8", 8}}));
  const auto after = conv_file::load();
  // The indexes are positions in the file, not ids: 1 and 2 hold ids 7 and 8, and 4 holds id 5.
  EXPECT_EQ(after.entries[1].status, "delivered");
  EXPECT_EQ(after.entries[2].status, "delivered");
  EXPECT_EQ(after.entries[4].status, "pending");
  ASSERT_TRUE(poller::deliver_pending(tx, highest));
  EXPECT_FALSE(rx.try_recv());
  // Nobody listening: the pass says so and the entry stays pending.
  conv_file::append("user", "late", "phone", "pending");
  { auto gone = std::move(rx); }
  EXPECT_FALSE(poller::deliver_pending(tx, highest));
  EXPECT_EQ(conv_file::load().entries.back().status, "pending");
}

TEST(PhonePoller, ThreadDeliversOnlyWhileActive) {
  Home h;
  conv_file::append("user", "from the phone", "phone", "pending");
  auto rx = poller::spawn_poller();
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(600)));  // inactive: the file is not read
  EXPECT_EQ(conv_file::load().entries[0].status, "pending");
  state::ACTIVE = true;
  // The long limit only gives a slow machine time.
  auto m = rx.recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "from the phone");
  EXPECT_EQ(m->entry_id, 1u);
  state::ACTIVE = false;
}

}  // namespace
}  // namespace vek::relay
