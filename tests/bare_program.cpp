// A program that does nothing, built and linked as velnorak is, with the same shared libraries:
// the least address space in which a program of this build can be loaded at all, against which
// the tests measure what velnorak itself needs before it has its first say.
#include <exception>

int main() { return std::get_terminate() != nullptr ? 0 : 1; }
