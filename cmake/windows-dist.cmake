# Runs after CPack made a Windows package: the ffmpeg source archive goes into dist/ beside the
# packages that carry ffmpeg, and the installer gets its winget manifests (with its SHA-256).
set(dist "${CPACK_OUTPUT_FILE_PREFIX}")
set(version "${CPACK_PACKAGE_VERSION}")

# CPack copies the package into dist/ only after this script: the first package of a fresh
# tree finds no dist/ yet.
file(MAKE_DIRECTORY "${dist}")
if(CPACK_TRIMORA_FFMPEG_SOURCE)
  file(COPY_FILE "${CPACK_TRIMORA_FFMPEG_SOURCE}" "${dist}/${CPACK_TRIMORA_FFMPEG_SOURCE_NAME}" ONLY_IF_DIFFERENT)
  message(STATUS "CPack: - ffmpeg source: ${dist}/${CPACK_TRIMORA_FFMPEG_SOURCE_NAME}")
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-setup\\.exe$")
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" sha)
  string(TOUPPER "${sha}" sha)
  set(id Trimora.Trimora)
  set(dir "${dist}/winget/manifests/t/Trimora/Trimora/${version}")
  file(REMOVE_RECURSE "${dir}")
  # winget needs the address the installer is downloaded from; without one the manifests say
  # what is missing instead of naming an address nobody publishes at.
  if(CPACK_TRIMORA_RELEASE_URL)
    set(url "    InstallerUrl: ${CPACK_TRIMORA_RELEASE_URL}/${name}\n")
  else()
    set(url "    # InstallerUrl: not known to this build; configure with -DTRIMORA_DOWNLOAD_URL=<folder URL>\n")
    message(WARNING "TRIMORA_DOWNLOAD_URL and TRIMORA_PROJECT_URL are empty: the winget manifests lack the InstallerUrl")
  endif()
  set(urls "")
  if(CPACK_TRIMORA_PROJECT_URL)
    set(urls "PublisherUrl: ${CPACK_TRIMORA_PROJECT_URL}\nPackageUrl: ${CPACK_TRIMORA_PROJECT_URL}\n")
  endif()
  set(head "# Made by Trimora's build (cmake/windows-dist.cmake)\nPackageIdentifier: ${id}\nPackageVersion: ${version}\n")
  set(tail "ManifestVersion: 1.6.0\n")
  file(WRITE "${dir}/${id}.yaml" "${head}DefaultLocale: en-US\nManifestType: version\n${tail}")
  file(WRITE "${dir}/${id}.installer.yaml" "${head}\
InstallerType: nullsoft
Scope: user
InstallModes:
  - interactive
  - silent
  - silentWithProgress
UpgradeBehavior: install
ProductCode: Trimora
Installers:
  - Architecture: x64
${url}    InstallerSha256: ${sha}
ManifestType: installer
${tail}")
  file(WRITE "${dir}/${id}.locale.en-US.yaml" "${head}\
PackageLocale: en-US
Publisher: ${CPACK_TRIMORA_PUBLISHER}
${urls}PackageName: Trimora
License: MIT
Copyright: Copyright (c) 2026 Trimora developers
ShortDescription: \"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\"
Description: \"${CPACK_PACKAGE_DESCRIPTION}\"
Tags:
  - video
  - cutter
  - ffmpeg
ManifestType: defaultLocale
${tail}")
  message(STATUS "CPack: - winget manifests: ${dir}")
endforeach()
