#!/usr/bin/env bash
# Placeholder until query translation lands: nothing to check yet.
exit 0
