/*
 * Passes the command line to helperMain and returns its exit code.
 */
#include "helper/HelperApp.h"

int main(int argc, char** argv)
{
    return Kelvra::helperMain(argc, argv);
}
