// qvfavorjob and qvfavoruser: favor or unfavor job steps or users at the central manager
// (favor.cpp). Each command's main calls favor_main with its kind.
#ifndef QV_COMMANDS_FAVOR_H
#define QV_COMMANDS_FAVOR_H

enum FavorKind { CMD_QVFAVORJOB, CMD_QVFAVORUSER };

[[noreturn]] void favor_main(int argc, char** argv, FavorKind kind);

#endif
