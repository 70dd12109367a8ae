message(FATAL_ERROR "mlkem.oracle.python: ${WHAT} not found; the ML-KEM/X-Wing oracle test needs "
  "python3 with the 'cryptography' package (ML-KEM support, version 46 or later)")
