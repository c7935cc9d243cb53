'use strict';

// A failure with the `code` that its reply carries, and the page's `url` where that matters.
class WorkerError extends Error {
  constructor(code, message, url) {
    super(message);
    this.code = code;
    this.url = url;
  }
}

module.exports = { WorkerError };
