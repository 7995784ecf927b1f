/*
 * Hands the command line to RunUpdater, whose result becomes the process's exit code.
 */
#include "JUCEUpdaterApplication.h"

int main(int argc, char* argv[])
{
    return Velmora::Updater::RunUpdater(argc, argv);
}
