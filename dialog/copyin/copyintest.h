// What the fax reception plug-in's tests reach besides its exports.
#pragma once
#include <cstdint>

#include "dialogsupport.h"

// The contacts of the forwarding number (fax, else phone), else of the dialled
// number's fax; each gets the number in phone_int. The count.
int FindFaxRecipients(DialogRecord* rec, ContactRecord* contacts, int capacity);
// 0 for the normal ends of a fax call, 1 for errors.
int IsFaxErrorCode(uint32_t reason);
// The plug-in's waits; NULL restores the real sleep.
void CopyinSetSleep(void (*sleep)(int ms));
