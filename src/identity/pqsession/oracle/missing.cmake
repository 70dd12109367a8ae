message(FATAL_ERROR "pqsession.oracle.python: python3 not found; the handshake oracle needs "
  "python3 with the 'cryptography' package (48 or later, with ML-KEM-768)")
