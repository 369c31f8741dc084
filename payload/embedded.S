// The payload's bytes, placed by the assembler. Read-only data: the setup
// never writes it, and reads it from its own file rather than from memory.
// Page alignment in memory is page alignment in the file, which lets the
// kernel share blocks when a file system can.
#define PAYLOAD_FILE(sym, path)  \
  .balign 4096;                  \
  .globl sym;                    \
  .hidden sym;                   \
sym:                             \
  .incbin path;                  \
  .globl sym##_end;              \
  .hidden sym##_end;             \
sym##_end:

  .section .rodata.zelk_payload, "a", @progbits
PAYLOAD_FILE(zelk_payload_daemon, ZELK_PAYLOAD_DAEMON)
PAYLOAD_FILE(zelk_payload_eula, ZELK_PAYLOAD_EULA)

  .section .note.GNU-stack, "", @progbits
