// A case's limit, like the waits it is built from, is a backstop for a hang,
// never a measurement. CTest passes the factor by which a loaded run
// stretches every case (YOL_TEST_TIMEOUT_SCALE, cmake/Yolvanex.cmake); each
// limit here is what a case takes on a machine busy with its own run, times
// that factor.
const scale = Number(process.env.YOL_TEST_TIMEOUT_SCALE) || 1;

/** `ms`, stretched for a loaded machine. */
export function limit(ms: number): number {
  return ms * scale;
}
