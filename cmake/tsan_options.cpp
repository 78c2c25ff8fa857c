// Linked into every test executable of the ThreadSanitizer build (VARNHOLD_TSAN): its defaults.
// - Suppressions: cmake/tsan.supp of this checkout, where each entry says which report it silences
//   and why that report is not a race of ours.
// - A report ends the test with ThreadSanitizer's own exit code (66) once the process ends; both
//   stacks of a lock-order report are printed.
// - A request the allocator cannot serve answers NULL, as in the other sanitizer build: tests check
//   how the code handles a refused allocation.
extern "C" const char* __tsan_default_options() {
    return "suppressions=" VARNHOLD_TSAN_SUPPRESSIONS ":second_deadlock_stack=1:allocator_may_return_null=1";
}
