/**
 * Orders overlapping requests of one kind: each request takes a ticket when it starts, and its
 * answer is applied only when no later request's answer has been applied already.
 */
export interface AnswerGate {
  /** A ticket for a request that starts now. */
  begin(): number;
  /** Whether the answer of this ticket may be applied; accepting it makes older tickets stale. */
  accept(ticket: number): boolean;
  /** The ticket of the newest request started. */
  latest(): number;
}

export function createAnswerGate(): AnswerGate {
  let issued = 0;
  let applied = 0;
  return {
    begin: () => ++issued,
    accept(ticket) {
      if (ticket <= applied) return false;
      applied = ticket;
      return true;
    },
    latest: () => issued,
  };
}
