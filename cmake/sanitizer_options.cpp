// Linked into every test executable of the sanitizer build: the sanitizers' defaults, stricter.
// - Fake stacks catch a coroutine or callback that keeps using a caller's stack frame after return.
// - A request the allocator cannot serve answers NULL (with ENOMEM), as the system allocator does,
//   instead of ending the process: tests check how the code handles a refused allocation.
extern "C" const char* __asan_default_options() {
    return "detect_stack_use_after_return=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:"
           "allocator_may_return_null=1";
}

// Undefined behaviour already ends the process (-fno-sanitize-recover); say where it happened.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

// A forked child of a threaded process holds copies of the other threads' thread-local blocks with
// nothing left to point at them (those threads do not exist in the child): not leaks of the code
// under test. Only the library's per-thread slot arrays are such blocks.
extern "C" const char* __lsan_default_suppressions() { return "leak:qel::lc::thread_slot_set\n"; }
