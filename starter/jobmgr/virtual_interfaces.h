// Virtual interfaces of zobr-checkpointed parallel steps: mounting one address with the
// interface-configuration program and taking one interface down. Both run their program from
// its fixed path through an argument vector, as root, and block until it has ended.
#ifndef QV_STARTER_VIRTUAL_INTERFACES_H
#define QV_STARTER_VIRTUAL_INTERFACES_H

#include "qvapi/base/string.h"

// A name an interface may have: letters, digits, ".", "_" and "-", 1 to 15 characters, no
// leading "-".
bool vip_valid_interface_name(const string& name);
// Mounts address on physnet with netmask; interfaceName gets the program's answer. A failure
// is thrown as a QvError* (2512-905 when the program cannot be started, else 2512-946; names
// and addresses that are not simple are refused with 2512-946 before anything runs).
// program: the name the messages start with; host: this machine's name.
void vip_mount(const char* program, const char* host, const string& physnet, const string& address,
               const string& netmask, string& interfaceName);
// Takes interfaceName down ("<ifconfig> <if> down", or "ip link set dev <if> down" where that
// command does not exist); 0 when the command exited 0.
int vip_unmount(const string& interfaceName);

#endif
