// The main of the tests that start the Norvane program in their own process.
#include "app/common/qt_leak_check.h"
#include "tests/host/program_test_main.h"

int main(int argc, char** argv) { return norvane::testing::runProgramTests(argc, argv); }
