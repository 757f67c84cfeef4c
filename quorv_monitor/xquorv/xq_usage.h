/*
 * Declares the usage text as one constant string for its includers.
 */
#ifndef XQ_USAGE_H
#define XQ_USAGE_H
extern const char* const XQ_USAGE_TEXT;
#endif
