// A transport for in-process tests and benchmarks: every operation fails at once and touches
// nothing. A fake board derives from it and overrides the operations it answers.
#pragma once

#include "comm/ZQComm.h"

// Answers each operation listed here with a constant and ignores its arguments: ERR_FAILED from
// the int operations, false from the bool ones. Output buffers and counters are left as the caller
// had them, so code that reads them after a failure sees its own earlier values. A derived class
// replaces just the operations its scenario needs, and a call to one of the others then shows up
// as a failed command.
class FailingComm : public CZQComm {
public:
    FailingComm() : CZQComm(nullptr) {}

    int ZQU_EraseBlock(BYTE, DWORD, DWORD, BYTE) override { return ERR_FAILED; }
    int ZQU_ReadChipInfo(BYTE*) override { return ERR_FAILED; }
    int ZQU_ReadFlashID(BYTE*) override { return ERR_FAILED; }
    int ZQU_ReadFlashInfo(BYTE*, UINT*) override { return ERR_FAILED; }
    int ZQU_ReadCapability(BYTE*) override { return ERR_FAILED; }
    int ZQU_ReadLBA(DWORD, DWORD, BYTE*, BYTE) override { return ERR_FAILED; }
    int ZQU_ReadSector(DWORD, DWORD, BYTE*) override { return ERR_FAILED; }
    int ZQU_ResetDevice(BYTE) override { return ERR_FAILED; }
    int ZQU_ResetPipe(BYTE) override { return ERR_FAILED; }
    int ZQU_SetResetFlag() override { return ERR_FAILED; }
    int ZQU_EraseSystemDisk() override { return ERR_FAILED; }
    int ZQU_TestBadBlock(BYTE, DWORD, DWORD, BYTE*) override { return ERR_FAILED; }
    int ZQU_TestDeviceReady(DWORD*, DWORD*, BYTE) override { return ERR_FAILED; }
    int ZQU_WriteLBA(DWORD, DWORD, BYTE*, BYTE) override { return ERR_FAILED; }
    int ZQU_WriteSector(DWORD, DWORD, BYTE*) override { return ERR_FAILED; }
    int ZQU_WriteSDRam(DWORD, BYTE*) override { return ERR_FAILED; }
    int ZQU_RunSDRam() override { return ERR_FAILED; }
    int ZQU_ReadEfuse(BYTE*) override { return ERR_FAILED; }
    int ZQU_WriteEfuse(BYTE*) override { return ERR_FAILED; }
    int ZQU_ReadSpiFlash(DWORD, DWORD, BYTE*) override { return ERR_FAILED; }
    int ZQU_WriteSpiFlash(DWORD, DWORD, BYTE*) override { return ERR_FAILED; }
    int ZQU_ReadNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return ERR_FAILED; }
    int ZQU_WriteNewEfuse(USHORT, USHORT, BYTE*, BYTE) override { return ERR_FAILED; }
    int ZQU_DeviceRequest(DWORD, BYTE*, DWORD) override { return ERR_FAILED; }
    int ZQU_MscToZqusb() override { return ERR_FAILED; }
    // The bool operations signal failure with false; returning ERR_FAILED here would convert to
    // true if the code is non-zero.
    bool Reset_Usb_Config(STRUCT_ZQDEVICE_DESC) override { return false; }
    bool Reset_Usb_Device() override { return false; }
    int ZQU_EraseLBA(DWORD, DWORD) override { return ERR_FAILED; }

private:
    // Private overrides of the raw transfers: a derived class may still override them, but cannot
    // call these versions.
    bool ZQU_Write(BYTE*, DWORD) override { return false; }
    bool ZQU_Read(BYTE*, DWORD) override { return false; }
};
