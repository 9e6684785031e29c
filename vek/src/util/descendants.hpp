#pragma once

// What the children of a tool call start, wherever it goes: a command can
// leave a process in a session of its own (`setsid cmd &`) or a daemon that
// forks twice (a tmux server), and either would act after the call was
// judged and ended. This process becomes the reaper of its children's
// orphans, so such a process stays in its family, and a watched call ends
// every process it started when it ends.
//
// Every child this process starts by itself is recorded while it starts
// (StartingChild), so that adopted orphans are told from children whose
// starter waits for them: only adopted ones are reaped or ended here.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace vek::util::descendants {

// Makes this process the reaper of its descendants' orphans and ends, when
// the program leaves, whatever a watched call still has running. False
// where the system offers no child reaper (the watch then follows only the
// processes it sees before their parent ends).
bool become_reaper();

// Held while a child is started outside spawn_child (fork, posix_spawn),
// so the reaper of orphans never mistakes it for one; `started` records it.
// `keep_session` marks what a detached start left in session `sid` as meant
// to outlive this program (a server started to serve later runs).
class StartingChild {
 public:
  StartingChild();
  ~StartingChild();
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;
  void started(pid_t pid);
  void keep_session(pid_t sid);
};

// Follows the processes a call's child `root` starts, from its start to
// its end. look() takes the tree now (the runner calls it while it waits);
// end() stops and kills every process the call started that still runs:
// those seen in the tree and the orphans this process adopted meanwhile
// that no other running call claims. The destructor ends too.
class Watch {
 public:
  explicit Watch(pid_t root);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void look();
  void end();

 private:
  uint64_t id_ = 0;
  pid_t root_ = -1;
};

// Reaps the adopted orphans that have ended (never a child someone started).
void reap_adopted();

// Ends what every running watched call started (the program is leaving).
void end_all();

// The processes below `pid` now, parents before their children; at most
// `cap` of them.
std::vector<pid_t> tree_of(pid_t pid, size_t cap = 4096);

}  // namespace vek::util::descendants
