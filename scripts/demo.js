'use strict';
console.log('nothing to demonstrate yet');
