// Back-end requests whose answer only matters for the latest inputs.

/**
 * Wraps `task` so that one run is out at a time: calls during a run lead to exactly one more
 * run after it, which reads the values of that moment. A run that throws ends the series, and
 * the error reaches the caller that started it.
 */
export function coalesced(task: () => Promise<void>): () => Promise<void> {
  let inFlight = false;
  let askedAgain = false;
  return async () => {
    if (inFlight) {
      askedAgain = true;
      return;
    }
    inFlight = true;
    try {
      do {
        askedAgain = false;
        await task();
      } while (askedAgain);
    } finally {
      inFlight = false;
    }
  };
}
