/* installaid: the conditions and actions a setup program offers during installation,
 * found by number through the two alias functions and called by their numbered
 * export names. Every condition and action takes the setup program's window and four
 * texts (the first text is not read); conditions return 1 (true) or 0, actions 1
 * (done) or 0. Only C types cross.
 */
#ifndef ORVA_INSTALLAID_H
#define ORVA_INSTALLAID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest alias with its NUL; an alias buffer must hold at least this many bytes. */
#define INSTALLAID_ALIAS_MAX 64

typedef int32_t (*InstallAidEntry)(void* window, const char* text1, const char* text2, const char* text3,
                                   const char* text4);

int32_t GetDllVersion(void);
char* GetConditionAlias(int32_t n, char* buffer);
char* GetExecutionAlias(int32_t n, char* buffer);

int32_t GetCondition_0(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t GetCondition_2(void* window, const char* text1, const char* text2, const char* text3, const char* text4);

int32_t SetExecution_0(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t SetExecution_1(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t SetExecution_3(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t SetExecution_4(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t SetExecution_5(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t SetExecution_6(void* window, const char* text1, const char* text2, const char* text3, const char* text4);
int32_t SetExecution_7(void* window, const char* text1, const char* text2, const char* text3, const char* text4);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_INSTALLAID_H */
