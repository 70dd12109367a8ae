# Writes the build identity source. Run with cmake -P; see CMakeLists.txt.
# Inputs: TEMPLATE, OUT, PLATFORM, ARCH, WINDOWS_ARTIFACT_ID, RELEASE.
if(RELEASE)
  # One reading of the clock for both stamps, so they cannot straddle a second.
  # string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
  string(TIMESTAMP QV_STAMP_BUILD_ID "%Y%m%dT%H%M%SZ" UTC)
  string(REGEX REPLACE "^(....)(..)(..)T(..)(..)(..)Z$" "\\1-\\2-\\3T\\4:\\5:\\6Z"
    QV_STAMP_BUILD_TIME "${QV_STAMP_BUILD_ID}")
  # Must match ComposeSeal in version.cpp.
  set(QV_STAMP_SEAL "quorvane-build-seal-v1|Zelmiranth|${WINDOWS_ARTIFACT_ID}|${QV_STAMP_BUILD_ID}")
else()
  set(QV_STAMP_BUILD_ID "")
  set(QV_STAMP_BUILD_TIME "")
  set(QV_STAMP_SEAL "")
endif()
set(QV_STAMP_PLATFORM "${PLATFORM}")
set(QV_STAMP_ARCH "${ARCH}")
set(QV_STAMP_WINDOWS_ARTIFACT_ID "${WINDOWS_ARTIFACT_ID}")
# configure_file leaves OUT untouched when its text is unchanged.
configure_file(${TEMPLATE} ${OUT} @ONLY)
