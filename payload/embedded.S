// The payload's bytes, placed by the assembler. Read-only data: the setup
// never writes it, and reads it from its own file rather than from memory.
#define PAYLOAD_FILE(sym, path)  \
  .balign 64;                    \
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
