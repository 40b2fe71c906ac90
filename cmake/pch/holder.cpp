// The source of the targets that make a precompiled header for others to
// reuse (cmake/BuildSpeed.cmake); they are never linked into anything.
int main() { return 0; }
