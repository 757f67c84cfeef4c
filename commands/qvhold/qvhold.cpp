// qvhold: puts job steps on hold and releases them (cancel_hold.cpp).
#include "cancel_hold.h"

int main(int argc, char** argv)
{
    cancel_hold_main(argc, argv, CMD_QVHOLD);
}
