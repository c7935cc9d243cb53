'use strict';

module.exports = require('./build/zelvane.node');
