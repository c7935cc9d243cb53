'use strict';

// A failure with the `code` that its reply carries.
class WorkerError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

module.exports = { WorkerError };
