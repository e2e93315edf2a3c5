#!/bin/sh
# Prints this machine's apt sources as sources.list lines, for a Debian root
# of the package's tests made from the same mirror.
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' | sort -u | sed 's/^/deb /'
