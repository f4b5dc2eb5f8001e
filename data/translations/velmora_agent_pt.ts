<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt" sourcelanguage="en">
<context>
    <name>agent</name>
    <message>
        <source>Online</source>
        <extracomment>Tray tooltip after the product name while the service link is up</extracomment>
        <translation>Conectado</translation>
    </message>
    <message>
        <source>Offline</source>
        <extracomment>Tray tooltip after the product name while the service link is down</extracomment>
        <translation>Desconectado</translation>
    </message>
    <message>
        <source>About</source>
        <extracomment>The one entry of the tray icon&apos;s context menu</extracomment>
        <translation>Sobre</translation>
    </message>
    <message>
        <source>Show the message to confirm</source>
        <extracomment>Tray menu entry, present while a message waits for the user to confirm reading it</extracomment>
        <translation>Mostrar a mensagem a confirmar</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>Sobre</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Nome</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Versão</translation>
    </message>
</context>
<context>
    <name>msgDialog</name>
    <message>
        <source>Error</source>
        <extracomment>Title of a service message of level error</extracomment>
        <translation>Erro</translation>
    </message>
    <message>
        <source>Warning</source>
        <extracomment>Title of a service message of level warning</extracomment>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Informação</translation>
    </message>
    <message>
        <source>I have read this</source>
        <extracomment>Button of a message that asks the user to confirm reading it</extracomment>
        <translation>Li esta mensagem</translation>
    </message>
    <message numerus="yes">
        <source>%n more message(s) after this one</source>
        <extracomment>Line under a message while others wait behind it; %n is their number</extracomment>
        <translation>
            <numerusform>mais %n mensagem depois desta</numerusform>
            <numerusform>mais %n mensagens depois desta</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>A sua sessão vai terminar em breve</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Tempo de sessão quase esgotado</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service&apos;s reason</extracomment>
        <translation>Sem mais tempo</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Está inativo há muito tempo. A sua sessão termina às %1 (%2) se não voltar a trabalhar. Guarde o seu trabalho.</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (%2). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>A sua sessão atinge a duração máxima e termina às %1 (%2). Guarde o seu trabalho agora.</translation>
    </message>
    <message numerus="yes">
        <source>%n more minute(s)</source>
        <extracomment>Label of the action and button that ask for more time; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>mais %n minuto</numerusform>
            <numerusform>mais %n minutos</numerusform>
        </translation>
    </message>
    <message>
        <source>Screen lock</source>
        <extracomment>Title of the desktop notification shown shortly before the idle session is locked</extracomment>
        <translation>Bloqueio do ecrã</translation>
    </message>
    <message>
        <source>The screen will be locked in %1 seconds.</source>
        <extracomment>Body of the notification before the idle lock; %1 is a number of seconds</extracomment>
        <translation>O ecrã será bloqueado dentro de %1 segundos.</translation>
    </message>
    <message>
        <source>A session locked for more than %1 minutes is ended; unsaved work is lost.</source>
        <extracomment>Added to the lock notification when a locked session has a limit; %1 is a number of minutes</extracomment>
        <translation>Uma sessão bloqueada durante mais de %1 minutos é terminada; o trabalho não guardado perde-se.</translation>
    </message>
    <message>
        <source>Locked session will end</source>
        <extracomment>Title of the desktop notification before a session locked too long is ended</extracomment>
        <translation>A sessão bloqueada vai terminar</translation>
    </message>
    <message>
        <source>This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost.</source>
        <extracomment>Body of that notification; %1 is the end time (HH:MM), %2 the time left</extracomment>
        <translation>Esta sessão está bloqueada há muito tempo e terminará às %1 (%2) se não for desbloqueada. O trabalho não guardado será perdido.</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>Esteve inativo: a sua sessão termina em %1 s. O trabalho não guardado será perdido. Mova o rato ou prima uma tecla para continuar.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>A sua sessão termina em %1 s. O trabalho não guardado será perdido.</translation>
    </message>
    <message>
        <source>This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.</source>
        <extracomment>Countdown window of the locked limit; %1 is the seconds left</extracomment>
        <translation>Esta sessão está bloqueada há demasiado tempo: termina em %1 s. O trabalho não guardado será perdido. Desbloqueie-a para continuar.</translation>
    </message>
</context>
<context>
    <name>time</name>
    <message numerus="yes">
        <source>in %n minute(s)</source>
        <extracomment>Time until an end, two minutes or more; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>em %n minuto</numerusform>
            <numerusform>em %n minutos</numerusform>
        </translation>
    </message>
    <message>
        <source>in %1 min %2 s</source>
        <extracomment>Time until an end under two minutes; %1 minutes, %2 seconds</extracomment>
        <translation>em %1 min %2 s</translation>
    </message>
    <message numerus="yes">
        <source>in %n second(s)</source>
        <extracomment>Time until an end under one minute; %n is the number of seconds</extracomment>
        <translation>
            <numerusform>em %n segundo</numerusform>
            <numerusform>em %n segundos</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notice</name>
    <message>
        <source>This session will be logged off at %1 (%2) for a planned logoff. Save your work.</source>
        <extracomment>Warning of a planned logoff; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>Esta sessão será encerrada às %1 (%2) por um encerramento programado. Guarde o seu trabalho.</translation>
    </message>
    <message>
        <source>The planned logoff at %1 is cancelled.</source>
        <extracomment>A planned logoff was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>O encerramento programado das %1 foi cancelado.</translation>
    </message>
    <message>
        <source>The computer will restart at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled restart; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>O computador será reiniciado às %1 (%2): esta sessão será então encerrada. Guarde o seu trabalho.</translation>
    </message>
    <message>
        <source>The computer will shut down at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled shutdown (power off); %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>O computador será desligado às %1 (%2): esta sessão será então encerrada. Guarde o seu trabalho.</translation>
    </message>
    <message>
        <source>The restart of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled restart was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>O reinício do computador das %1 foi cancelado.</translation>
    </message>
    <message>
        <source>The shutdown of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled shutdown was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>O encerramento do computador das %1 foi cancelado.</translation>
    </message>
    <message>
        <source>Extending the session is not allowed on this computer.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Neste computador não é permitido prolongar a sessão.</translation>
    </message>
    <message>
        <source>This session has no maximum length.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Esta sessão não tem duração máxima.</translation>
    </message>
    <message>
        <source>No more extensions are left for this session.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Não restam mais prorrogações para esta sessão.</translation>
    </message>
    <message>
        <source>The service cannot tell which login session this is, so it cannot extend it.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>O serviço não consegue identificar esta sessão de início, por isso não a pode prolongar.</translation>
    </message>
    <message>
        <source>The service cannot keep more time just now; try again later.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>O serviço não consegue guardar mais tempo neste momento; tente mais tarde.</translation>
    </message>
</context>
</TS>
