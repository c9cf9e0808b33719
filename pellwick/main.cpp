/*
 * Hands the command line to pellwick_main and returns its status.
 */
#include "pellwick.h"

int main(int argc, char **argv)
{
    return pellwick_main(argc, argv);
}
