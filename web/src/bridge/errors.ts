import type { ErrorCode, ErrorContextValue, NormalizedError } from './types';

/** The back end's error codes, in its own order; any other code is shown as "unknown". */
export const knownErrorCodes: readonly ErrorCode[] = Object.freeze([
  'appNotInitialized',
  'databaseUnavailable',
  'databaseCorrupt',
  'databaseBusy',
  'migrationFailed',
  'notFound',
  'alreadyExists',
  'validationFailed',
  'authenticationRequired',
  'invalidPassword',
  'permissionDenied',
  'volumeOffline',
  'itemMissing',
  'pathNotAllowed',
  'scanInProgress',
  'scanCancelled',
  'backupInvalid',
  'backupVersionMismatch',
  'unsupportedPlatform',
  'io',
  'unknown',
] as const);

// Only fills a missing message; a message the back end sent is never replaced.
const fallbackMessage = 'An unexpected error occurred.';

/** The one error class every client method throws. */
export class KorvaneError extends Error {
  readonly details: NormalizedError;

  constructor(details: NormalizedError) {
    super(details.message);
    this.name = 'KorvaneError';
    this.details = details;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function isKnownCode(value: unknown): value is ErrorCode {
  return typeof value === 'string' && (knownErrorCodes as readonly string[]).includes(value);
}

// Flat values only, so that any consumer can print a context value as it is.
function cleanContext(value: unknown): Record<string, ErrorContextValue> | null {
  if (!isObject(value) || Array.isArray(value)) return null;
  const kept: Record<string, ErrorContextValue> = {};
  let count = 0;
  for (const [key, member] of Object.entries(value)) {
    if (
      member === null ||
      typeof member === 'string' ||
      typeof member === 'number' ||
      typeof member === 'boolean'
    ) {
      kept[key] = member;
      count += 1;
    }
  }
  return count > 0 ? kept : null;
}

/** Any thrown value in, the five-field error record out. */
export function normalizeError(value: unknown): NormalizedError {
  if (value instanceof KorvaneError) return value.details;
  if (value instanceof Error) {
    return {
      code: 'unknown',
      message: value.message,
      recoverable: true,
      internalCause: null,
      context: null,
    };
  }
  // Some transports wrap the record as {error: record}.
  const source = isObject(value) && isObject(value.error) ? value.error : value;
  if (isObject(source)) {
    return {
      code: isKnownCode(source.code) ? source.code : 'unknown',
      message: typeof source.message === 'string' ? source.message : fallbackMessage,
      recoverable: typeof source.recoverable === 'boolean' ? source.recoverable : true,
      internalCause: typeof source.internalCause === 'string' ? source.internalCause : null,
      context: cleanContext(source.context),
    };
  }
  return {
    code: 'unknown',
    message: typeof source === 'string' ? source : fallbackMessage,
    recoverable: true,
    internalCause: null,
    context: null,
  };
}

/** Wraps any thrown value so that callers catch one class. */
export function toKorvaneError(value: unknown): KorvaneError {
  return value instanceof KorvaneError ? value : new KorvaneError(normalizeError(value));
}
