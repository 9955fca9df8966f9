# bash completion for vellox-cli                                -*- shell-script -*-

_vellox_cli()
{
    local cur prev words cword
    _init_completion || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            scan | sources) command=${words[i]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W 'scan sources --help --version' -- "$cur"))
        return
    fi
    [[ $command == sources ]] && { COMPREPLY=($(compgen -W '--help' -- "$cur")); return; }

    case $prev in
        --out)
            _filedir -d
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W 'eml txt mbox' -- "$cur"))
            return
            ;;
        --report | --dfxml)
            _filedir
            [[ -z $cur || $cur == - ]] && COMPREPLY+=(-)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--out --format --all-copies --attachments --report --dfxml --quiet --trace-only --no-fs --threads --help' -- "$cur"))
        return
    fi

    # SOURCE: an image or mailbox file, a partition by its kernel name, or HDn for the n-th whole disk.
    local names=() n=0 dev
    for dev in /sys/class/block/*/partition; do
        [[ -e $dev ]] || continue
        dev=${dev%/partition}
        names+=("${dev##*/}")
    done
    for dev in /sys/block/sd* /sys/block/vd* /sys/block/hd* /sys/block/xvd* /sys/block/nvme*n* /sys/block/mmcblk*; do
        [[ -e $dev ]] || continue
        names+=("HD$n")
        n=$((n + 1))
    done
    _filedir
    COMPREPLY+=($(compgen -W '${names[@]}' -- "$cur"))
} &&
    complete -F _vellox_cli vellox-cli

# ex: filetype=sh
