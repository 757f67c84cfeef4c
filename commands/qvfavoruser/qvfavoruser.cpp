// qvfavoruser: favors or unfavors users at the central manager (support/favor.cpp).
#include "favor.h"

int main(int argc, char** argv)
{
    favor_main(argc, argv, CMD_QVFAVORUSER);
}
