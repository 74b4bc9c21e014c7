// The test programs' main function on Windows: gtest's own, with standard output in
// binary mode. In text mode the C runtime ends every line with "\r\n"; ctest, which
// runs the programs under Wine and reads the list of tests each one prints, would then
// take the "\r" for part of the test names.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
