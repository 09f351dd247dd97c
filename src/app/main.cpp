/*
 * The program's entry point hands its arguments to runProgram and returns its result.
 */
#include "app/EntryPoint.h"

int main(int argc, char** argv)
{
    return Kelvra::runProgram(argc, argv);
}
