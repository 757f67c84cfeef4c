// xquorv and xquorv_so: the same program under two application classes.
#include "xquorv.h"

#ifndef XQ_APP_CLASS
#define XQ_APP_CLASS "Xquorv"
#endif

int main(int argc, char** argv)
{
    startup(argc, argv, XQ_APP_CLASS);
    return 0;
}
