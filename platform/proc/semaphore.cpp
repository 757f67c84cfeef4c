#include "semaphore.h"

Semaphore::Semaphore(int value, int maxValue, sem_type) : implementation(new SemInternal(value, maxValue)) {}
