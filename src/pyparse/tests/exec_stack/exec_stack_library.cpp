// Linked to ask for an executable stack. Loading it makes the C library change
// the protection of the main thread's stack, which may split the stack's
// mapping in two: the stack-limit tests load it to meet such a stack.
extern "C" __attribute__((visibility("default"))) int velmora_exec_stack_library_loaded() { return 1; }
