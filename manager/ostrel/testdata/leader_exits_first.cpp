// A service whose main thread ends while another thread keeps the process
// (and the files it holds) alive: the leader shows as a zombie in
// /proc/<pid>/stat long before the process is gone.
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

int main() {
  std::thread([] { ::sleep(300); }).detach();
  ::syscall(SYS_exit, 0);  // ends this thread only
}
