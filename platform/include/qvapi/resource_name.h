// Which texts may name a consumable resource.
#ifndef QVAPI_RESOURCE_NAME_H
#define QVAPI_RESOURCE_NAME_H

enum { QV_RESOURCE_NAME_MAX = 511 };

// 1 when name may name a consumable resource: a letter, then letters, digits, '_', '.' or
// '-', at most QV_RESOURCE_NAME_MAX characters; 0 otherwise.
int IsAValidConsumableResourceName(const char* name);

#endif
