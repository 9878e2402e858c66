# Sourced by CI scripts that need a root of their own to install or remove
# packages in: an overlay over this machine's /, whose writes go to a tmpfs.
# Call make_throwaway_root in a mount namespace of its own (unshare --mount
# --propagation private), so that the root, and whatever was done in it, ends
# with that namespace and this machine's package database is never touched.

# make_throwaway_root FOLDER: mounts the root at FOLDER/root, with /dev and /proc.
make_throwaway_root() {
    local layers=$1
    mkdir -p "$layers"
    # The overlay's upper layer may not be an overlay itself, as / may be.
    mount -t tmpfs throwaway "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    mount -t overlay throwaway -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" \
        "$layers/root"
    mount --rbind /dev "$layers/root/dev"
}
