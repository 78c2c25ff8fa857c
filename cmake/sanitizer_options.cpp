// Linked into the SDK's AddressSanitizer test executables: the sanitizer's defaults, stricter.
// Fake stacks catch a coroutine or callback that keeps using a caller's stack frame after return.
extern "C" const char* __asan_default_options() {
    return "detect_stack_use_after_return=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}
