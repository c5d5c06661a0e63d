// Declarations shared by the kit's sources only; not for users of the kit.
#pragma once

#include <memory>
#include <string>

namespace selvras::rt::detail {

class RuntimeCore;
class GroupCore;
class TaskCore;

// Worker threads of a runtime (and a thread driving a current-thread runtime)
// mark themselves so blocking waits can refuse to run there.
void mark_worker_thread(bool is_worker);
bool on_worker_thread();

// The runtime that Handle::current() reports on the calling thread.
void set_current_core(RuntimeCore* core);
RuntimeCore* get_current_core();

// Names the calling thread (the system keeps the first 15 bytes).
void set_thread_name(const std::string& name);

void group_task_finished(GroupCore& group, std::shared_ptr<TaskCore> task);

// Writes one line about a panic that ended a task or thread to standard error.
void report_panic(const char* who, const std::string& what);

}  // namespace selvras::rt::detail
