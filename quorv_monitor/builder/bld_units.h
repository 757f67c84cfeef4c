// Splitting a value "512 mb" into its number and its unit.
#ifndef QV_BLD_UNITS_H
#define QV_BLD_UNITS_H

// The text up to the first blank or letter (allocated).
char* get_int_value(const char* text);
// The unit after the number: " " when there is none, "b", "w" or one of e g k m p t followed
// by b or w; a blank right after the unit ends text there. NULL for any other unit or for a
// unit followed by something else (allocated).
char* get_unit_value(char* text);

#endif
