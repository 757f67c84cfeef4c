// Quorv_starter: one Starter driven by the single-threaded framework.
#include "starter.h"

int main(int argc, char** argv)
{
    Starter* starter = new Starter(2);
    starter->main(argc, argv);
    delete starter;
    return 0;
}
