// qvcancel: cancels job steps (cancel_hold.cpp).
#include "cancel_hold.h"

int main(int argc, char** argv)
{
    cancel_hold_main(argc, argv, CMD_QVCANCEL);
}
