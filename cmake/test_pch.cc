// Carries the precompiled test framework headers (cmake/qv.cmake, qv_test_pch)
// that every unit test binary reuses.
