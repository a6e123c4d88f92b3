# bash completion for pelmora                                -*- shell-script -*-

_pelmora() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
    # "-gpu=no" arrives as three words ("-gpu", "=", "no") because = breaks words.
    if [[ $cur == = ]]; then
        cur=
        ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi

    local opts="-disk-dir -disks -gpu -json -key -list -no-country -no-disk
        -offline -read-only -send -server -usb -version -yes -help"

    case ${prev#-} in
        -disk-dir | disk-dir | -usb | usb)
            local IFS=$'\n'
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -send | send)
            local IFS=$'\n'
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -gpu | gpu)
            COMPREPLY=($(compgen -W "all none" -- "$cur"))
            return
            ;;
        -disks | disks)
            COMPREPLY=($(compgen -W "all none" -- "$cur"))
            return
            ;;
        -server | server | -key | key)
            COMPREPLY=()
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        # Options also work with two dashes.
        if [[ $cur == --* ]]; then
            COMPREPLY=($(compgen -W "$opts" -- "${cur#-}"))
            COMPREPLY=("${COMPREPLY[@]/#/-}")
        fi
    fi
}
complete -F _pelmora pelmora
