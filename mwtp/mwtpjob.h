/* MwtpJob: one network job as it travels from an MWTP session, the mail-to-fax
 * path or the fax queue into a dialog plug-in in the same process. Designed field
 * order with native pointers; texts NUL-terminated, cut to their size less one.
 */
#ifndef ORVA_MWTPJOB_H
#define ORVA_MWTPJOB_H

#include <limits.h>
#include <linux/futex.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option bits of MwtpJob.options. */
typedef enum MwtpOption {
  MWTP_OPT_INTERNAL_MARK = 0x01,   /* internal requests and mail-to-fax jobs; read by nobody */
  MWTP_OPT_MAIL_SUCCESS = 0x02,    /* notification mail after a sent fax */
  MWTP_OPT_MAIL_EVERY_FAIL = 0x04, /* notification mail after every failed try */
  MWTP_OPT_RETRY_FOLLOWS = 0x08,   /* set by the fax plug-in: a try failed, another follows */
  MWTP_OPT_FAILED_FOR_GOOD = 0x10, /* set by the fax plug-in: no further try */
  MWTP_OPT_QUEUE = 0x20,           /* into the fax queue instead of sending at once */
  MWTP_OPT_MAIL_FINAL_FAIL = 0x40, /* failure mail only when the job failed for good */
  MWTP_OPT_QUIET = 0x80,           /* offered as kind 5, runs as a system dialog */
  MWTP_OPT_INTERNAL = 0x100,       /* user named by id without a password; never from a client */
  MWTP_OPT_CANCEL = 0x200          /* cancel the queued job named by jobGuid */
} MwtpOption;

typedef struct MwtpNetAddress {
  uint32_t family; /* 0 none, 1 IPv4, 2 IPv6 */
  uint8_t address[16];
  uint32_t scopeId;
} MwtpNetAddress;

typedef struct MwtpJob {
  uint32_t version;
  uint32_t progress;   /* accessed atomically */
  int32_t status;      /* accessed atomically */
  uint32_t passwordAccepted; /* set by the plug-in that checked the password and took it */
  void* body;
  uint32_t bodyLength;
  char contentType[128];
  char from[128];
  char to[128];
  char user[64];
  char pass[64];
  char email[128];
  char userAgent[128];
  char userId[128];
  uint32_t peerIPv4;
  char fromName[128];
  char toName[128];
  char jobGuid[40];
  uint32_t options;
  uint32_t repeatAfter;
  uint32_t repeatMax;
  uint32_t repeatCount;
  char tsid[128];
  char clip[128];
  MwtpNetAddress peer;
  uint32_t authType;
  char account[64];
  char domain[64];
  char sid[64];
  char osUser[128];
  void* replyBody;
  uint32_t replyLength;
  const char* replyType;
} MwtpJob;

#ifdef __cplusplus
static_assert(sizeof(MwtpNetAddress) == 24, "NetAddress is 24 bytes");
/* Designed order; the texts keep their designed sizes. */
static_assert(offsetof(MwtpJob, status) == 8 && offsetof(MwtpJob, body) >= 12, "head");
static_assert(offsetof(MwtpJob, body) == 16, "the password mark fills the gap before body");
static_assert(offsetof(MwtpJob, contentType) - offsetof(MwtpJob, bodyLength) == 4, "contentType");
static_assert(offsetof(MwtpJob, peerIPv4) - offsetof(MwtpJob, contentType) == 896, "texts");
static_assert(offsetof(MwtpJob, options) - offsetof(MwtpJob, peerIPv4) == 300, "names");
static_assert(offsetof(MwtpJob, peer) - offsetof(MwtpJob, options) == 272, "fax fields");
static_assert(offsetof(MwtpJob, osUser) - offsetof(MwtpJob, peer) == 220, "accounts");
static_assert(offsetof(MwtpJob, replyBody) >= offsetof(MwtpJob, osUser) + 128, "osUser");
static_assert(offsetof(MwtpJob, replyType) > offsetof(MwtpJob, replyLength), "reply");
#endif

/* Status and progress are read by the session while the dialog writes them: always
 * go through these. A new status wakes the session watching the job, so it goes out
 * at once. */
static inline void MwtpJobSetStatus(MwtpJob* job, int32_t status)
{
  __atomic_store_n(&job->status, status, __ATOMIC_RELEASE);
  syscall(SYS_futex, &job->status, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}
static inline int32_t MwtpJobGetStatus(const MwtpJob* job)
{
  return __atomic_load_n(&job->status, __ATOMIC_ACQUIRE);
}
static inline void MwtpJobSetProgress(MwtpJob* job, uint32_t progress)
{
  __atomic_store_n(&job->progress, progress, __ATOMIC_RELEASE);
}
static inline void MwtpJobAddProgress(MwtpJob* job, uint32_t step)
{
  __atomic_fetch_add(&job->progress, step, __ATOMIC_ACQ_REL);
}
static inline uint32_t MwtpJobGetProgress(const MwtpJob* job)
{
  return __atomic_load_n(&job->progress, __ATOMIC_ACQUIRE);
}

/* A status below 200 that says the dialog has taken the job for good: it is storing it
 * (into the fax queue, on to the mail gateway) and its verdict follows, so the
 * mail-to-fax step waiting for it does not give it up. A client reads it as "100
 * Continue". */
enum { MWTP_STATUS_TAKEN = 100 };

/* The dialog takes the job for good before it makes anything of it lasting. 0 when the
 * one waiting for the job gave it up first (it wrote 408, or another final status, and
 * answered so): the dialog then drops the job. The one status word decides, so a verdict
 * and a give-up at the same moment never both count. */
static inline int MwtpJobTake(MwtpJob* job)
{
  int32_t st = MwtpJobGetStatus(job);
  while (st < 200) {
    if (__atomic_compare_exchange_n(&job->status, &st, (int32_t)MWTP_STATUS_TAKEN, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      syscall(SYS_futex, &job->status, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
      return 1;
    }
  }
  return 0;
}

/* The plug-in checked the job's password and accepted it: only such a job ends the
 * waits the login guard puts on its peer after failed logins. */
static inline void MwtpJobPasswordAccepted(MwtpJob* job)
{
  __atomic_store_n(&job->passwordAccepted, 1u, __ATOMIC_RELEASE);
}
static inline int MwtpJobPasswordWasAccepted(const MwtpJob* job)
{
  return __atomic_load_n(&job->passwordAccepted, __ATOMIC_ACQUIRE) != 0;
}

/* Turns every apostrophe of the job's texts (not pass, clip, osUser) into a grave accent. */
void MwtpSanitizeJob(MwtpJob* job);

/* Drops the dialog's hold on a job the MWTP server handed over; frees the job with its
 * body and reply once the session let go too. Jobs of other origins are left alone. */
void MwtpJobRelease(MwtpJob* job);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_MWTPJOB_H */
