/* The host's SCSI midlayer as a driver sees it: adapters, their paths, the
 * command record, scatter-gather arrays and the few world and timer calls the
 * storage side uses.
 *
 * How a front end uses it: it allocates an adapter, fills the record (name,
 * client data, entry points, limits, SAS transport) and registers it. The
 * host then knows the adapter's paths only through the front end's calls:
 * vmk_ScsiScanAndClaimPaths for one channel/target/LUN runs the adapter's
 * discover entry with action CREATE then CONFIGURE (the device data it hands
 * out comes back with every command of that path), asks the path's queue
 * depth and claims it as "ADAPTER:C<c>:T<t>:L<l>", with a disk node of that
 * name; vmk_ScsiRemovePath refuses new commands, waits for the outstanding
 * ones and runs discover with DESTROY. Commands reach the command entry on the
 * submitter's thread; the entry must not block and completes each accepted
 * command once through cmd->done, from any context (a timer, the completion
 * context or the entry itself). The SG arrays hold machine addresses of data
 * buffers that a card's driver can map for DMA (vmk_MA2VA, then the DMA map).
 * Driver code never includes kplat/host.h, which is the host's side. */
#pragma once

#include "kplat/types.h"
#include "kplat/vmk.h"

/* ---- Scatter-gather ------------------------------------------------------ */

/* One element: 16 bytes, the layout of a block request's vector element, so
 * that a request can point at a command's arrays without copying. */
struct vmk_SgElem {
    vmk_MA addr;
    u32 length;
    u32 reserved;
};
static_assert(sizeof(vmk_SgElem) == 16);

struct vmk_SgArray {
    u32 numElems;
    u32 maxElems;
    struct vmk_SgElem elem[];
};

/* The bytes the array describes. */
u64 vmk_SgGetDataLen(const struct vmk_SgArray *sg);
/* Copies len bytes of data into the array from its start. A copy longer than
 * the array's data is refused whole (VMK_BAD_PARAM) and copies nothing; an
 * element that does not translate gives VMK_INVALID_ADDRESS. */
VMK_ReturnStatus vmk_SgCopyTo(struct vmk_SgArray *sg, const void *data, u64 len);
/* The other way: the array's first len bytes into data; bounded alike. */
VMK_ReturnStatus vmk_SgCopyFrom(void *data, const struct vmk_SgArray *sg, u64 len);

/* ---- Commands ------------------------------------------------------------ */

#define VMK_SCSI_CDB_MAX 16
#define VMK_SCSI_SENSE_BUFFER_SIZE 64

/* Device status (the target's answer). */
#define VMK_SCSI_DEVICE_GOOD 0u
#define VMK_SCSI_DEVICE_CHECK_CONDITION 2u
/* Host status (how the command travelled). The host retries a command that
 * ends in VMK_SCSI_HOST_TIMEOUT up to 5 times before it reports it. */
#define VMK_SCSI_HOST_OK 0u
#define VMK_SCSI_HOST_NO_CONNECT 1u
#define VMK_SCSI_HOST_TIMEOUT 3u
#define VMK_SCSI_HOST_ERROR 7u

struct vmk_ScsiCommand;
typedef void (*vmk_ScsiCmdDone)(struct vmk_ScsiCommand *cmd);

struct vmk_ScsiCommand {
    vmk_ScsiCmdDone done;           /* call exactly once per accepted command */
    void *doneData;                 /* the host's */
    struct vmk_SgArray *sgArray;    /* the data, in machine addresses */
    struct vmk_SgArray *sgIOArray;  /* its twin: the same elements as a device addresses them */
    u8 isReadCdb;                   /* nonzero: data flows to the host */
    u32 requiredDataLen;            /* fewer bytes transferred than this is an error */
    u8 cdb[VMK_SCSI_CDB_MAX];
    u32 cdbLen;
    u32 deviceStatus;               /* VMK_SCSI_DEVICE_... */
    u32 hostStatus;                 /* VMK_SCSI_HOST_... */
    u32 bytesXferred;
    u8 senseData[VMK_SCSI_SENSE_BUFFER_SIZE];
    u64 serialNumber;               /* the host's number of this command */
    int cpu;                        /* the submitter's CPU id */
    void *hostPriv;                 /* the host's own state */
};

/* Start block and block count of a READ or WRITE CDB of 6, 10 or 16 bytes;
 * a 6-byte count of 0 means 256. VMK_BAD_PARAM for any other command or a
 * CDB shorter than its opcode needs. */
VMK_ReturnStatus vmk_ScsiGetLbaLbc(const struct vmk_ScsiCommand *cmd, u64 *lba, u32 *lbc);

/* ---- Adapters ------------------------------------------------------------ */

typedef enum {
    VMK_SCSI_SCAN_CREATE_PATH = 0,
    VMK_SCSI_SCAN_CONFIGURE_PATH = 1,
    VMK_SCSI_SCAN_DESTROY_PATH = 2,
} vmk_ScanAction;

typedef enum {
    VMK_SCSI_TASKMGMT_ABORT = 0,
    VMK_SCSI_TASKMGMT_VIRT_RESET = 1,
    VMK_SCSI_TASKMGMT_LUN_RESET = 2,
    VMK_SCSI_TASKMGMT_DEVICE_RESET = 3,
    VMK_SCSI_TASKMGMT_BUS_RESET = 4,
} vmk_ScsiTaskMgmtType;

struct vmk_ScsiTaskMgmt {
    u32 type;                       /* vmk_ScsiTaskMgmtType; others may come */
    u64 cmdSerialNumber;            /* the command an abort names */
};

#define VMK_STORAGE_ADAPTER_SAS 6u

/* SAS transport attributes the host may ask for. */
struct vmk_SasAdapterAttrs {
    char manufacturer[64];
    char serialNumber[64];
    char model[64];
    char modelDescription[256];
    char hardwareVersion[64];
    char driverName[64];
    char driverVersion[64];
    u32 attrsValid;
};

struct __attribute__((packed)) vmk_SasPortAttrs {
    u32 portType;
    u32 portState;
    u32 numPhys;
    char portName[32];
    u64 sasAddress;
    u32 linkCount;
    u32 phyCount;
    u8 reserved[13];
    u32 minLinkRate;
    u32 maxLinkRate;
    u32 negotiatedLinkRate;
};

struct vmk_SasPortStats {
    u64 counter[7];
};

struct vmk_SasTransportOps {
    u64 (*getInitiatorSasAddress)(void *clientData);
    int (*getTargetSasAddress)(void *clientData, u64 *sasAddress, u32 channel, u32 target);
    int (*getAdapterAttributes)(void *clientData, struct vmk_SasAdapterAttrs *attrs);
    int (*getPortAttributes)(void *clientData, u32 target, struct vmk_SasPortAttrs *attrs);
    int (*getPortStatistics)(void *clientData, u32 target, struct vmk_SasPortStats *stats);
    int (*resetPort)(void *clientData, u32 target);
};

/* Entry points, in the order the record lists them. */
struct vmk_ScsiAdapterOps {
    /* VMK_OK: the command is taken and will be completed through cmd->done.
     * Anything else: it was not taken (the host fails it, done is not called). */
    VMK_ReturnStatus (*command)(void *clientData, struct vmk_ScsiCommand *cmd, void *deviceData);
    VMK_ReturnStatus (*taskMgmt)(void *clientData, struct vmk_ScsiTaskMgmt *tm, void *deviceData);
    VMK_ReturnStatus (*dumpCommand)(void *clientData, struct vmk_ScsiCommand *cmd, void *deviceData);
    void (*close)(void *clientData);
    VMK_ReturnStatus (*dumpQueue)(void *clientData);
    void (*dumpPollHandler)(void *dumpPollHandlerData);
    void *dumpPollHandlerData;
    /* callerSize: 0 for a native caller, 1 for a 32-bit one; the driver's
     * own result goes to *drvErr. */
    VMK_ReturnStatus (*ioctl)(void *clientData, void *deviceData, u32 fileFlags, u32 cmd, vmk_VA userArgsPtr,
                              u32 callerSize, s32 *drvErr);
    /* CREATE and CONFIGURE hand out *deviceData; DESTROY clears it. */
    VMK_ReturnStatus (*discover)(void *clientData, vmk_ScanAction action, int channel, int targetId, int lunId,
                                 void **deviceData);
    int (*modifyDeviceQueueDepth)(void *clientData, int qDepth, void *deviceData);
    int (*queryDeviceQueueDepth)(void *clientData, void *deviceData);
};

struct vmk_ScsiAdapter {
    vmk_Name name;                  /* unique among registered adapters */
    char driverName[VMK_MISC_NAME_MAX];
    vmk_ModuleID moduleID;
    void *clientData;               /* passed to every entry point */
    struct vmk_ScsiAdapterOps ops;
    /* Limits. A path's transfer limit never exceeds maxTransfer, nor a
     * command's SG array sgMaxEntries elements. */
    u64 dmaAddressMask;
    u64 maxTransfer;
    u32 sgMaxEntries;
    u32 sgElemSizeMult;
    u32 sgElemAlignment;
    u32 channels;
    u32 maxLUNs;
    u32 numPorts;
    u32 maxCdbLen;
    /* Targets: ids the host may scan below maxTargets; scanTargets and
     * initiatorId are recorded for the host's listing. */
    u32 maxTargets;
    u32 scanTargets;
    u32 initiatorId;
    u32 *qDepthPtr;                 /* the adapter's summed queue depth, the driver's */
    u32 mgmtAdapterType;            /* VMK_STORAGE_ADAPTER_SAS: sas below is used */
    struct vmk_SasTransportOps sas;
    void *hostPriv;                 /* the host's own state */
};

/* A zeroed record; VMK_NO_MEMORY when none. */
VMK_ReturnStatus vmk_ScsiAllocateAdapter(struct vmk_ScsiAdapter **adapter);
/* Frees an unregistered adapter (a registered one is refused and kept). */
void vmk_ScsiFreeAdapter(struct vmk_ScsiAdapter *adapter);
/* VMK_OK; VMK_BAD_PARAM without a name or a command or discover entry;
 * VMK_EXISTS for a name already registered or an adapter registered twice. */
VMK_ReturnStatus vmk_ScsiRegisterAdapter(struct vmk_ScsiAdapter *adapter);
/* VMK_BUSY while it still has claimed paths; VMK_NOT_FOUND when not registered. */
VMK_ReturnStatus vmk_ScsiUnregisterAdapter(struct vmk_ScsiAdapter *adapter);
/* Completion objects the host spreads completions over: the CPU count. */
u32 vmk_ScsiGetNumCompObjects(void);

/* Discovers and claims one path of a registered adapter: discover CREATE
 * then CONFIGURE, the path's queue depth from the adapter, then its disk
 * node. VMK_BUSY when the host cannot claim now (retry later); VMK_NOT_FOUND
 * for an unknown adapter; VMK_EXISTS for a path already claimed; a discover
 * failure is returned as it came. */
VMK_ReturnStatus vmk_ScsiScanAndClaimPaths(const vmk_Name *adapterName, u32 channel, u32 target, u32 lun);
/* Refuses new commands on the path, waits up to 10 s (kernel clock) for the
 * outstanding ones, then removes its node and runs discover DESTROY. False
 * when commands remain (the path stays and takes commands again) or there is
 * no such path. */
bool vmk_ScsiRemovePath(const vmk_Name *adapterName, u32 channel, u32 target, u32 lun);
/* The most one command of the path may move, bounded by the adapter's
 * maxTransfer. Callable from discover, before the path is claimed. */
VMK_ReturnStatus vmk_ScsiSetPathXferLimit(struct vmk_ScsiAdapter *adapter, u32 channel, u32 target, u32 lun,
                                          u64 maxBytes);

/* ---- Names, worlds, time, memory, modules -------------------------------- */

VMK_ReturnStatus vmk_NameFormat(vmk_Name *name, const char *fmt, ...) __printf(2, 3);
/* Sleeps on the kernel clock; VMK_WAIT_INTERRUPTED on a pending signal. */
VMK_ReturnStatus vmk_WorldSleep(u64 usecs);
void vmk_WorldYield(void);
typedef u64 vmk_TimerCycles;
/* Microseconds as cycles of get_cycles(). */
vmk_TimerCycles vmk_TimerUSToTC(u64 usecs);
/* The highest machine address memory pools hand out. */
vmk_MA vmk_MachMemMaxAddr(void);
/* A use count of the module of that id (the in-process program's own id 0
 * always succeeds); VMK_NOT_FOUND for no such module, VMK_FAILURE while it is
 * going away. */
VMK_ReturnStatus vmk_ModuleIncUseCount(vmk_ModuleID id);
VMK_ReturnStatus vmk_ModuleDecUseCount(vmk_ModuleID id);
