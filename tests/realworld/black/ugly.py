import os,sys
def f(a,b = 1 , *args, **kw) :
  x = {  'a':a,'b' : b }
  if x['a']==None : return [1,2,
     3]
  return   "done"
class  K :
    def m(self) : pass
