; The peer of the benchmark: the launcher's job done by an NSIS wrapper.
; Silent and at administrator level, it extracts the payload into a fresh
; directory in the temporary directory, runs it, waits, deletes the
; directory and ends with the payload's exit code.
;
;   makensis -DPAYLOAD=<file> -DOUTFILE=<exe> [-DSTORED] [-DX86] peer.nsi
;
; STORED keeps the payload uncompressed (SetCompress off); without it the
; default compression applies. X86 leaves NSIS's default target, a 32-bit
; x86-unicode stub, as most NSIS installers are built; without it the peer is
; a 64-bit program like the launcher.

Unicode true
!ifndef X86
Target amd64-unicode
!endif
!ifdef STORED
SetCompress off
!endif

Name "Benchmark peer"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SilentInstall silent
AutoCloseWindow true

Section
  GetTempFileName $1
  Delete $1
  CreateDirectory $1
  SetOutPath $1
  File "/oname=setup.exe" "${PAYLOAD}"
  ExecWait '"$1\setup.exe"' $0
  ; Leave the directory before removing it.
  SetOutPath $TEMP
  RMDir /r $1
  SetErrorLevel $0
SectionEnd
